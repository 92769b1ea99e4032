// The message bus thread: binds the XSUB (publishers) and XPUB (subscribers)
// sockets, reports their resolved TCP endpoints, logs its banner, then hands
// both sockets to libzmq's steerable proxy on a thread of its own until the
// shutdown flag is raised. With metrics, the proxy also copies every message
// to an in-process capture pair whose reader thread counts them, off the
// forwarding path. With federation peers configured no proxy, pair or
// further thread exists: the federated forwarder (federation.hpp) runs on
// this thread instead.
//
// The proxy's control and capture endpoints are fixed in-process names, so
// one ZeroMQ context holds at most one proxying message bus.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <zmq.hpp>

#include "broker/broker_thread.hpp"
#include "broker/bus_config.hpp"
#include "broker/message_bus/metrics.hpp"
#include "errors/error.hpp"

namespace korvane::broker::message_bus {

inline constexpr std::string_view kLogTarget = "korvane::broker::message_bus";
inline constexpr const char* kProxyControlEndpoint = "inproc://korvane/message_bus/proxy-ctl";
inline constexpr const char* kProxyCaptureEndpoint = "inproc://korvane/message_bus/proxy-capture";
// Copies in flight on each side of the capture pair; the proxy waits while
// the pair is full.
inline constexpr int kCaptureHwm = 10000;

// Returns success once the flag was raised and every thread it started has
// stopped. A failure before the report ends it unreported; one after it is
// its result, which the handle reports at stop.
errors::Result<void> run_with_shutdown_ctx_bound(std::shared_ptr<zmq::context_t> context, BusConfig config,
                                                 StopFlag shutdown,
                                                 std::shared_ptr<MessageMetrics> metrics,
                                                 std::optional<ReportSender> report);

}  // namespace korvane::broker::message_bus
