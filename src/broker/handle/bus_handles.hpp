// What the three bus handles share, and the message bus handle itself.
//
// A bus runs on one thread of its own (broker/broker_thread.hpp). Its handle
// starts that thread, waits until the thread has bound its two sockets and
// reported the TCP endpoints it got (recv_bound_endpoints), and later raises
// the shared stop flag and joins it (join_broker_thread). A handle exists only
// for a bus that reported: a start either returns a running bus or an error.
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

#include "broker/broker_thread.hpp"
#include "broker/bus_config.hpp"
#include "broker/message_bus/metrics.hpp"
#include "common/channel.hpp"
#include "errors/error.hpp"

namespace korvane::broker::handle::bus_handles {

// The thread and report pieces the bus threads share, named here too for the
// handles and their tests.
using broker::BoundPair;
using broker::BrokerThread;
using broker::ReportReceiver;
using broker::ReportSender;
using broker::StopFlag;
using broker::ThreadOutcome;
using broker::ThreadPanic;

inline constexpr std::chrono::milliseconds kReportWait{5000};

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
