// Which of an executor's sockets have something for its round, at a cost
// that grows with the sockets that have something rather than with all it
// holds. A ZeroMQ socket's descriptor (ZMQ_FD) becomes readable when
// commands reach the socket (a message arrived on an empty pipe, room came
// free, a pipe came or went); one epoll set holds the descriptor of every
// registration socket, of every worker's connection monitor and the round's
// wake-up, so a wait returns the few that were signalled. Each of those is
// then asked for its events (ZMQ_EVENTS), which takes the signal.
//
// Any other operation on a socket (a send, a receive that stops before the
// socket is empty) may take a signal too, so a socket so used is looked at
// again before the next wait: the caller says so through used(). A socket
// received from until EAGAIN needs nothing: that receive has taken every
// command and left the socket to signal the next arrival.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>
#include <zmq.hpp>

#include "runtime/registrations.hpp"

namespace korvane::runtime {

class Waker;

class SocketWatch {
 public:
  // Throws std::system_error when the system refuses an epoll set.
  SocketWatch();
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Watches the sockets of `registrations` from now on, when the list
  // changed since the last call. New sockets are looked at before the next
  // wait: they may hold messages already.
  void follow(Registrations& registrations);

  // The socket of the registration with this watch key was used since the
  // last wait.
  void used(std::uint64_t key);
  // Every socket was (the executor said "READY" again through all of them).
  void used_all();

  struct Ready {
    // Registration indices, in list order: sockets with a message waiting,
    // and workers whose monitor has connection events.
    std::vector<std::size_t> sockets;
    std::vector<std::size_t> monitors;
    // The wake-up was raised.
    bool woken = false;
  };
  // Waits up to `wait_ms` (0: not at all) until a watched socket has a
  // message, a monitor has events, the wake-up is raised (and then drained)
  // or the socket of one of `want_room` (watch keys) can be sent on; then
  // tells which. Wants `follow` first in the same step.
  void wait(const Waker& waker, std::span<const std::uint64_t> want_room, std::int64_t wait_ms, Ready& ready);

 private:
  struct Slot {
    std::size_t index = 0;
    void* socket = nullptr;
    int socket_fd = -1;
    void* monitor = nullptr;  // a worker's monitor reader, else null
    int monitor_fd = -1;
    bool looked_at = false;     // queued in `look_` already
    bool monitor_look = false;  // its monitor is to be asked too
  };
  void add(std::uint64_t key, Slot& slot);
  void look_at(std::uint64_t key, Slot& slot, bool monitor_too);
  void ask(const Slot& slot, bool monitor, Ready& ready) const;

  int epoll_fd_;
  bool waker_added_ = false;
  std::uint64_t generation_ = ~std::uint64_t{0};
  std::unordered_map<std::uint64_t, Slot> slots_;  // by watch key
  // Sockets to ask for their events before the next wait, by watch key.
  std::vector<std::uint64_t> look_;
  // Sockets the epoll set would not take: asked before every wait.
  std::vector<std::uint64_t> always_;
};

}  // namespace korvane::runtime
