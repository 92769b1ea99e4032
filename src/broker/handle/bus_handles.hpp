// What the three bus handles share, and the message bus handle itself.
//
// A bus runs on one thread of its own. Its handle starts that thread, waits
// until the thread has bound its two sockets and reported the TCP endpoints
// it got (recv_bound_endpoints), and later raises the shared stop flag and
// joins it (join_broker_thread). A handle exists only for a bus that reported:
// a start either returns a running bus or an error.
//
// A thread's outcome is its body's result, or a panic: whatever the body let
// escape, caught at the thread's top level and kept as text.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <zmq.hpp>

#include "broker/bus_config.hpp"
#include "broker/message_bus/metrics.hpp"
#include "common/channel.hpp"
#include "errors/error.hpp"

namespace korvane::broker::handle::bus_handles {

// The first and second bound endpoint: (XSUB, XPUB) or (frontend, backend).
using BoundPair = std::pair<std::string, std::string>;
using ReportSender = common::Sender<BoundPair>;
using ReportReceiver = common::Receiver<BoundPair>;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::chrono::milliseconds kReportWait{5000};

// The text of the exception being handled; for use inside a catch block.
std::string describe_current_exception();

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

// Waits up to `wait` for the thread's report. Failures read
// "{label} failed to report bound endpoints: {detail}". When the wait runs
// out the stop flag is raised before the thread is released, so a thread
// that reports late stops instead of running on with its ports bound. When
// the channel closes unreported, the thread is joined and the detail is its
// error chain, "thread panicked: {}" or "thread exited without reporting
// binds".
errors::Result<BoundPair> recv_bound_endpoints(std::string_view label, ReportReceiver receiver,
                                               BrokerThread& thread, std::atomic<bool>& shutdown,
                                               std::chrono::milliseconds wait = kReportWait);

// Joins the thread: success, "{name} exited with error" around the thread's
// error, or "{name} thread panicked: {description}".
errors::Result<void> join_broker_thread(std::string_view name, BrokerThread thread);

// A bus thread body: runs until the flag is raised; sends its bound pair on
// the report sender once, after binding and before its loop.
using BusBody = std::move_only_function<errors::Result<void>(StopFlag shutdown, ReportSender report)>;

struct StartedBus {
  BoundPair endpoints;
  StopFlag shutdown;
  BrokerThread thread;
};

// The start every handle shares: makes the flag and a report channel of
// capacity 1, starts the body on a new thread, waits for the report with
// recv_bound_endpoints under `label`, then pauses 50 ms.
errors::Result<StartedBus> start_bus_thread(std::string_view label, BusBody body,
                                            std::chrono::milliseconds wait = kReportWait);

// The running part of a bus handle: the stop flag and the thread. stop()
// raises the flag and joins under `name`; a second stop succeeds at once.
// Destruction stops and discards the outcome.
class RunningBus {
 public:
  RunningBus(std::string name, StopFlag shutdown, BrokerThread thread);
  RunningBus(RunningBus&&) noexcept = default;
  RunningBus& operator=(RunningBus&&) = delete;
  ~RunningBus();

  errors::Result<void> stop();

 private:
  std::string name_;
  StopFlag shutdown_;
  BrokerThread thread_;
};

// The message bus handle: the XSUB and XPUB endpoints the thread bound
// (resolved TCP, with the port the system chose) and the metrics object.
class MessageBusBroker {
 public:
  // Without `metrics` the handle keeps an empty object that stays empty and
  // the thread counts nothing. Fails with
  // "message bus failed to report bound endpoints: {}".
  static errors::Result<MessageBusBroker> start_with_zmq(std::shared_ptr<zmq::context_t> context, BusConfig config,
                                                         std::shared_ptr<message_bus::MessageMetrics> metrics);

  // Joins the thread under "message_bus"; its failure after the report
  // surfaces here. A second stop succeeds.
  errors::Result<void> stop() { return bus_.stop(); }

  const std::string& xsub_endpoint() const { return xsub_endpoint_; }
  const std::string& xpub_endpoint() const { return xpub_endpoint_; }
  const std::shared_ptr<message_bus::MessageMetrics>& metrics() const { return metrics_; }

 private:
  MessageBusBroker(BoundPair endpoints, std::shared_ptr<message_bus::MessageMetrics> metrics, RunningBus bus);

  std::string xsub_endpoint_;
  std::string xpub_endpoint_;
  std::shared_ptr<message_bus::MessageMetrics> metrics_;
  RunningBus bus_;
};

}  // namespace korvane::broker::handle::bus_handles
