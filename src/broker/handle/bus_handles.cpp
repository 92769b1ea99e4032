/*
 * Starts a bus body on its own thread and turns its one report of bound endpoints into a handle or
 * an error. The body and its starter share two things: a stop flag, which the handle raises, and a
 * one-slot channel, which carries the endpoint pair back. MessageBusBroker wraps its run function
 * as such a body and hands the flag and thread to a RunningBus, whose stop or destructor raises
 * the flag before joining, since the body runs until it sees it.
 */
#include "broker/handle/bus_handles.hpp"

#include <fmt/format.h>

#include "broker/message_bus/bus_thread.hpp"
#include "common/text.hpp"

namespace korvane::broker::handle::bus_handles {

errors::Result<BoundPair> recv_bound_endpoints(std::string_view label, ReportReceiver receiver,
                                               BrokerThread& thread, std::atomic<bool>& shutdown,
                                               std::chrono::milliseconds wait) {
  const auto failed = [label](std::string_view detail) {
    return std::unexpected(errors::Error(fmt::format("{} failed to report bound endpoints: {}", label, detail)));
  };
  auto report = receiver.recv_for(wait);
  if (report) return std::move(*report);
  // A join here could block for as long as the body stays stuck, so this path gives up the
  // thread's own outcome.
  if (report.error() == common::RecvError::Timeout) {
    shutdown.store(true, std::memory_order_seq_cst);
    thread.release();
    return failed(fmt::format("timed out after {}s", common::shortest_seconds(wait)));
  }
  // ThreadOutcome nests two results: the outer one fails on a panic, the inner one is what the
  // body returned. The outer must be tested before it is dereferenced.
  ThreadOutcome outcome = thread.join();
  if (!outcome) return failed(fmt::format("thread panicked: {}", outcome.error().description));
  if (!*outcome) return failed(outcome->error().chain());
  return failed("thread exited without reporting binds");
}

errors::Result<void> join_broker_thread(std::string_view name, BrokerThread thread) {
  ThreadOutcome outcome = thread.join();
  if (!outcome) {
    return std::unexpected(
        errors::Error(fmt::format("{} thread panicked: {}", name, outcome.error().description)));
  }
  if (!*outcome) {
    return std::unexpected(std::move(outcome->error()).context(fmt::format("{} exited with error", name)));
  }
  return {};
}

errors::Result<StartedBus> start_bus_thread(std::string_view label, BusBody body, std::chrono::milliseconds wait) {
  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = common::make_channel<BoundPair>(1);
  // The flag is copied, so it outlives a start that timed out. The sender is moved, so a body that
  // ends without reporting closes the channel and wakes the receiver early.
  auto thread = BrokerThread::spawn([body = std::move(body), shutdown, sender = std::move(sender)]() mutable {
    return body(shutdown, std::move(sender));
  });
  if (!thread) {
    return std::unexpected(errors::Error(fmt::format("{} failed to start: {}", label, thread.error().message())));
  }
  auto endpoints = recv_bound_endpoints(label, std::move(receiver), *thread, *shutdown, wait);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return StartedBus{std::move(*endpoints), std::move(shutdown), std::move(*thread)};
}

RunningBus::RunningBus(std::string name, StopFlag shutdown, BrokerThread thread)
    : name_(std::move(name)), shutdown_(std::move(shutdown)), thread_(std::move(thread)) {}

RunningBus::~RunningBus() {
  // A moved-from handle has a null flag, so destroying it cannot stop the bus its successor now
  // owns.
  if (shutdown_) shutdown_->store(true, std::memory_order_seq_cst);
  if (thread_.joinable()) (void)thread_.join();
}

errors::Result<void> RunningBus::stop() {
  if (shutdown_) shutdown_->store(true, std::memory_order_seq_cst);
  if (!thread_.joinable()) return {};
  // Moving the thread out means a join error is returned once; later calls take the early return.
  return join_broker_thread(name_, std::move(thread_));
}

// The pair holds XSUB first, then XPUB; both are strings, so a swap would still compile.
MessageBusBroker::MessageBusBroker(BoundPair endpoints, std::shared_ptr<message_bus::MessageMetrics> metrics,
                                   RunningBus bus)
    : xsub_endpoint_(std::move(endpoints.first)),
      xpub_endpoint_(std::move(endpoints.second)),
      metrics_(std::move(metrics)),
      bus_(std::move(bus)) {}

errors::Result<MessageBusBroker> MessageBusBroker::start_with_zmq(
    std::shared_ptr<zmq::context_t> context, BusConfig config, std::shared_ptr<message_bus::MessageMetrics> metrics) {
  // Must precede the lambda, which moves `metrics` away. The thread gets the original pointer,
  // null included, while the handle's is replaced when null.
  auto kept = metrics ? metrics : message_bus::MessageMetrics::create();
  auto started = start_bus_thread(
      "message bus", [context = std::move(context), config = std::move(config), metrics = std::move(metrics)](
                         StopFlag shutdown, ReportSender report) mutable {
        return message_bus::run_with_shutdown_ctx_bound(std::move(context), std::move(config), std::move(shutdown),
                                                        std::move(metrics), std::move(report));
      });
  if (!started) return std::unexpected(std::move(started.error()));
  return MessageBusBroker(std::move(started->endpoints), std::move(kept),
                          RunningBus("message_bus", std::move(started->shutdown), std::move(started->thread)));
}

}  // namespace korvane::broker::handle::bus_handles
