// A broker thread and what a bus thread reports through it: the pieces the
// bus threads and their handles share.
//
// A bus thread sends the TCP endpoints it bound once on its report sender and
// runs until its stop flag rises. A thread's outcome is its body's result, or
// a panic: whatever the body let escape, caught at the thread's top level and
// kept as text.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/channel.hpp"
#include "errors/error.hpp"

namespace korvane::broker {

// The first and second bound endpoint: (XSUB, XPUB) or (frontend, backend).
using BoundPair = std::pair<std::string, std::string>;
using ReportSender = common::Sender<BoundPair>;
using ReportReceiver = common::Receiver<BoundPair>;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct ThreadPanic {
  std::string description;
};

using ThreadOutcome = std::expected<errors::Result<void>, ThreadPanic>;

// A joinable broker thread whose body returns a Result. Every exception the
// body throws is caught on the thread and becomes its panic.
class BrokerThread {
 public:
  using Body = std::move_only_function<errors::Result<void>()>;

  // Starts `body` on a new, unnamed thread. Fails only when the system
  // refuses a thread: "failed to spawn thread: {reason}".
  static errors::Result<BrokerThread> spawn(Body body);

  BrokerThread() = default;
  BrokerThread(BrokerThread&&) noexcept = default;
  BrokerThread& operator=(BrokerThread&& other) noexcept;
  // Joins a thread that was neither joined nor released.
  ~BrokerThread();

  bool joinable() const { return thread_.joinable(); }
  ThreadOutcome join();
  // Lets the thread run on unjoined; its outcome is dropped.
  void release();

 private:
  struct Slot {
    std::optional<ThreadOutcome> outcome;
  };

  std::thread thread_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace korvane::broker
