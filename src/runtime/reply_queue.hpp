// The executor's reply queue: replies, feedback and results made by handlers
// on any thread, sent by the thread that runs the executor's rounds. A send
// from another thread also raises the executor's wake-up (an eventfd in its
// poll set), so a reply made on a worker or goal thread leaves at once
// instead of waiting for the poll to run out. A send from a callback that
// the round runs on its own thread raises nothing: the round flushes the
// queue after every batch of its own callbacks, before it polls again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <zmq.hpp>

#include "common/channel.hpp"

namespace korvane::runtime {

// An eventfd that the executor polls beside its sockets.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void wake() const;
  // Clears a raised wake-up; never blocks, and costs no system call when
  // nothing was raised.
  void reset() const;
  // Clears it for certain, after a poll has seen the eventfd readable (a
  // wake racing a reset can leave it readable with the flag cleared).
  void drain() const;
  int fd() const { return fd_; }
  bool raised() const { return raised_.load(std::memory_order_acquire); }

  // Replies being computed on other threads right now. While one is, the
  // round spins briefly for it before it sleeps in poll: a reply made within
  // the spin leaves without the cost of waking the round's thread.
  void expect_reply() const { awaited_.fetch_add(1, std::memory_order_acq_rel); }
  void reply_settled() const { awaited_.fetch_sub(1, std::memory_order_acq_rel); }
  bool awaiting() const { return awaited_.load(std::memory_order_acquire) > 0; }

 private:
  int fd_;
  // Set while the eventfd is (about to be) readable, so that repeated wakes
  // and idle resets stay out of the kernel.
  mutable std::atomic<bool> raised_{false};
  mutable std::atomic<int> awaited_{0};
};

// The request's envelope frames travel back as they came, without a copy.
// A reply leaves through the worker that received its request (by its watch
// key, registrations.hpp): the broker takes a reply only from the worker it
// sent the request to, and two workers of one name may share an executor.
struct ServiceReply {
  std::uint64_t worker = 0;
  std::string service;  // the name of that worker
  zmq::message_t client_identity;
  zmq::message_t service_frame;
  zmq::message_t request_id;
  std::string body;
};

struct ActionReply {
  std::uint64_t worker = 0;  // the worker that received the goal
  std::string action;        // its name
  std::string client_identity;
  std::string goal_id;
  std::string phase;  // "FEEDBACK" or "RESULT"
  std::string body;
};

using ReplyMessage = std::variant<ServiceReply, ActionReply>;

// Marks the calling thread, while it lives, as the one that runs callbacks
// of the round that polls `waker`. Nests: a callback that runs a round of
// another executor marks the thread for that one until it returns.
class RoundCallbacks {
 public:
  explicit RoundCallbacks(const Waker& waker);
  ~RoundCallbacks();
  RoundCallbacks(const RoundCallbacks&) = delete;
  RoundCallbacks& operator=(const RoundCallbacks&) = delete;

  // Whether the calling thread runs callbacks of the round that polls `waker`.
  static bool inside(const Waker& waker);

 private:
  const Waker* previous_;
};

// Copyable; a send never blocks and is dropped once the queue's receiver is
// gone (the executor stopped). It raises the wake-up unless it comes from a
// callback of the round itself (RoundCallbacks).
class ReplySender {
 public:
  ReplySender() = default;
  ReplySender(common::Sender<ReplyMessage> sender, std::shared_ptr<Waker> waker)
      : sender_(std::move(sender)), waker_(std::move(waker)) {}

  void send(ReplyMessage message) const;

  // Marks one reply as expected until the returned guard is released (after
  // the reply was sent, or when its handler threw).
  class Expected {
   public:
    explicit Expected(std::shared_ptr<Waker> waker) : waker_(std::move(waker)) {
      if (waker_) waker_->expect_reply();
    }
    Expected(Expected&& other) noexcept : waker_(std::move(other.waker_)) {}
    Expected& operator=(Expected&&) = delete;
    ~Expected() {
      if (waker_) waker_->reply_settled();
    }

   private:
    std::shared_ptr<Waker> waker_;
  };
  Expected expect() const { return Expected(waker_); }

 private:
  mutable common::Sender<ReplyMessage> sender_;
  std::shared_ptr<Waker> waker_;
};

using ReplyReceiver = common::Receiver<ReplyMessage>;

}  // namespace korvane::runtime
