/*
 * Sets up the XSUB and XPUB sockets of the message bus, binds them, reports their endpoints and
 * forwards between them until the shutdown flag rises. With peers configured, the federated
 * forwarder takes the sockets over. Otherwise they move into a proxy thread, joined by a capture
 * thread when metrics are wanted, while the calling thread watches the flag and ends the proxy
 * through a control socket.
 */
#include "broker/message_bus/bus_thread.hpp"

#include <fmt/format.h>
#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "broker/message_bus/capture.hpp"
#include "broker/message_bus/federation.hpp"
#include "broker/message_bus/sockets.hpp"
#include "common/log.hpp"
#include "transports/endpoints.hpp"

namespace korvane::broker::message_bus {
namespace {

// The shutdown flag is read between sleeps of this length, so a stop can go unnoticed for about 50
// ms before the proxy is told to end.
constexpr std::chrono::milliseconds kShutdownPoll{50};

// Both broker sockets: nothing lingers, the marks as configured, and
// messages queue only to completed connections.
errors::Result<void> set_bus_options(zmq::socket_t& socket, int snd_hwm, int rcv_hwm) {
  // Unsent messages are dropped on close; with lingering, terminating the context could wait for
  // slow peers.
  if (auto r = set_int_option(socket, ZMQ_LINGER, 0, "set linger"); !r) return r;
  if (auto r = set_int_option(socket, ZMQ_SNDHWM, snd_hwm, "set sndhwm"); !r) return r;
  if (auto r = set_int_option(socket, ZMQ_RCVHWM, rcv_hwm, "set rcvhwm"); !r) return r;
  return set_int_option(socket, ZMQ_IMMEDIATE, 1, "set immediate");
}

// With two I/O threads or more, the publishers' connections are read on the
// context's first and the subscribers' written on its second. Left to the
// library's choice by load, readers and writers often share one thread,
// which then copies every message through the kernel twice and holds large
// messages to half of what two threads carry.
errors::Result<void> pin_bus_io_threads(zmq::context_t& context, zmq::socket_t& xsub, zmq::socket_t& xpub) {
  if (zmq_ctx_get(context.handle(), ZMQ_IO_THREADS) < 2) return {};
  // ZMQ_AFFINITY is a bit mask over the I/O threads: 1 (binary 01) selects the first, 2 (binary
  // 10) the second. A context with a single thread has returned above, since the second bit would
  // name a thread it does not have.
  const std::uint64_t first = 1;
  const std::uint64_t second = 2;
  if (zmq_setsockopt(xsub.handle(), ZMQ_AFFINITY, &first, sizeof first) != 0 ||
      zmq_setsockopt(xpub.handle(), ZMQ_AFFINITY, &second, sizeof second) != 0) {
    return std::unexpected(zmq_failure("set affinity"));
  }
  return {};
}

errors::Result<transports::BoundEndpoints> bind_socket(zmq::socket_t& socket, const std::string& endpoint,
                                                       std::string_view bus_name, const BusConfig& config) {
  if (config.bind_aliases) return transports::bind_all(socket, endpoint, bus_name, config.bind_opts);
  auto tcp = transports::bind_tcp(socket, endpoint);
  if (!tcp) return std::unexpected(std::move(tcp.error()));
  return transports::BoundEndpoints{*tcp, {*tcp}};
}

void log_banner(const transports::BoundEndpoints& xsub, const transports::BoundEndpoints& xpub,
                const BusConfig& config, bool with_metrics) {
  // Checked first so that the text is not put together for a level that is switched off.
  if (!common::log::enabled(common::log::Level::Info, kLogTarget)) return;
  std::string text = "message_bus_broker proxy started\n  publishers (PUB) connect ->";
  for (const auto& e : xsub.endpoints) text += fmt::format("\n    {}", e);
  text += "\n  subscribers (SUB) connect ->";
  for (const auto& e : xpub.endpoints) text += fmt::format("\n    {}", e);
  text += config.bind_aliases ? "\n  transports: tcp + inproc + ipc per socket" : "\n  transports: tcp only";
  // Peers are tested before metrics because they alone decide for the federated forwarder in
  // run_with_shutdown_ctx_bound(), with or without metrics.
  if (!config.peers.empty()) {
    text += "\n  forwarding: federated forwarder (opaque multipart + hop-path peers)";
  } else if (with_metrics) {
    text += "\n  forwarding: opaque multipart frames (libzmq proxy_steerable + side-thread capture metrics)";
  } else {
    text += "\n  forwarding: opaque multipart frames (libzmq proxy_steerable)";
  }
  common::log::write(common::log::Level::Info, kLogTarget, text);
}

// The proxy thread's body; the sockets close when it returns. An interrupted
// proxy is resumed: a signal is never a reason to stop forwarding.
void run_proxy(zmq::socket_t xsub, zmq::socket_t xpub, std::optional<zmq::socket_t> capture, zmq::socket_t control) {
  for (;;) {
    // Blocks until TERMINATE arrives on `control`, which makes it return 0. A null capture handle
    // turns copying off.
    if (zmq_proxy_steerable(xsub.handle(), xpub.handle(), capture ? capture->handle() : nullptr,
                            control.handle()) == 0) {
      return;
    }
    if (zmq_errno() == EINTR) continue;
    if (capture) {
      KORVANE_WARN(kLogTarget, "message bus proxy stopped with error: {}", zmq_strerror(zmq_errno()));
    }
    return;
  }
}

// Starts a helper thread of the bus. A refusal ends the bus thread as a
// panic, carrying the system's reason.
BrokerThread spawn_or_throw(BrokerThread::Body body) {
  auto thread = BrokerThread::spawn(std::move(body));
  if (!thread) throw std::runtime_error(thread.error().message());
  return std::move(*thread);
}

// The two ends of the link that carries copies of the traffic: the proxy thread comes to own
// `capture`, the capture thread `reader`.
struct CapturePair {
  zmq::socket_t capture;
  zmq::socket_t reader;
};

errors::Result<CapturePair> make_capture_pair(zmq::context_t& context) {
  auto capture = make_socket(context, zmq::socket_type::pair, "create proxy capture PAIR");
  if (!capture) return std::unexpected(std::move(capture.error()));
  if (zmq_bind(capture->handle(), kProxyCaptureEndpoint) != 0) return std::unexpected(zmq_failure("bind proxy capture"));
  if (auto r = set_int_option(*capture, ZMQ_SNDHWM, kCaptureHwm, "capture sndhwm"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = set_int_option(*capture, ZMQ_LINGER, 0, "capture linger"); !r) return std::unexpected(r.error());

  auto reader = make_socket(context, zmq::socket_type::pair, "create capture reader");
  if (!reader) return std::unexpected(std::move(reader.error()));
  if (zmq_connect(reader->handle(), kProxyCaptureEndpoint) != 0) {
    return std::unexpected(zmq_failure("connect capture reader"));
  }
  if (auto r = set_int_option(*reader, ZMQ_RCVHWM, kCaptureHwm, "reader rcvhwm"); !r) return std::unexpected(r.error());
  if (auto r = set_int_option(*reader, ZMQ_LINGER, 0, "reader linger"); !r) return std::unexpected(r.error());
  return CapturePair{std::move(*capture), std::move(*reader)};
}

// Moved as one into the proxy thread. ZeroMQ sockets must not be used by two threads at once, so
// the bus thread leaves them alone after the move.
struct ProxySockets {
  zmq::socket_t xsub;
  zmq::socket_t xpub;
  zmq::socket_t control;
};

// Forwards until the flag rises, then stops the proxy and, after it, the
// capture thread, which so counts everything the proxy copied.
errors::Result<void> forward(zmq::context_t& context, ProxySockets sockets, zmq::socket_t& control_client,
                             const StopFlag& shutdown, std::shared_ptr<MessageMetrics> metrics) {
  // These stay empty without metrics: the null `capture_stop` then makes stop_capture() return at
  // once, and the empty `capture` gives the proxy no copy target.
  BrokerThread capture_thread;
  std::shared_ptr<std::atomic<bool>> capture_stop;
  std::optional<zmq::socket_t> capture;
  if (metrics) {
    auto pair = make_capture_pair(context);
    if (!pair) return std::unexpected(std::move(pair.error()));
    capture_stop = std::make_shared<std::atomic<bool>>(false);
    capture = std::move(pair->capture);
    capture_thread = spawn_or_throw([reader = std::move(pair->reader), metrics, capture_stop]() mutable {
      capture_metrics_loop(std::move(reader), std::move(metrics), std::move(capture_stop));
      return errors::Result<void>{};
    });
  }
  const auto stop_capture = [&] {
    if (!capture_stop) return;
    capture_stop->store(true, std::memory_order_release);
    (void)capture_thread.join();
  };

  BrokerThread proxy_thread;
  try {
    proxy_thread = spawn_or_throw([s = std::move(sockets), capture = std::move(capture)]() mutable {
      run_proxy(std::move(s.xsub), std::move(s.xpub), std::move(capture), std::move(s.control));
      return errors::Result<void>{};
    });
  } catch (...) {
    // The capture thread may be running already and has to be ended before the exception leaves
    // this function.
    stop_capture();
    throw;
  }

  while (!shutdown->load(std::memory_order_acquire)) std::this_thread::sleep_for(kShutdownPoll);

  // Without waiting: a proxy that already ended has no reader for it.
  (void)zmq_send(control_client.handle(), "TERMINATE", 9, ZMQ_DONTWAIT);
  ThreadOutcome proxied = proxy_thread.join();
  stop_capture();
  // The body returns success however run_proxy() ended, so only a failure of the thread itself
  // shows up here.
  if (!proxied) {
    return std::unexpected(errors::Error(fmt::format("message bus proxy thread: {}", proxied.error().description)));
  }
  return {};
}

}  // namespace

// Setup runs in a fixed order on the calling thread: create, set options, bind, report, forward.
// An early return closes the sockets through their destructors, so a failure before the report
// leaves neither of them bound.
errors::Result<void> run_with_shutdown_ctx_bound(std::shared_ptr<zmq::context_t> context, BusConfig config,
                                                 StopFlag shutdown,
                                                 std::shared_ptr<MessageMetrics> metrics,
                                                 std::optional<ReportSender> report) {
  auto xsub = make_socket(*context, zmq::socket_type::xsub, "create XSUB socket");
  if (!xsub) return std::unexpected(std::move(xsub.error()));
  auto xpub = make_socket(*context, zmq::socket_type::xpub, "create XPUB socket");
  if (!xpub) return std::unexpected(std::move(xpub.error()));
  // ZeroMQ applies the marks only to binds and connects made afterwards, so the options come
  // first. The two marks on the path through the broker, XSUB receive and XPUB send, go through
  // helpers of their own; the other two are used as configured.
  if (auto r = set_bus_options(*xsub, config.snd_hwm, xsub_receive_hwm(config.rcv_hwm)); !r) return r;
  if (auto r = set_bus_options(*xpub, xpub_send_hwm(config.snd_hwm), config.rcv_hwm); !r) return r;
  if (!config.peers.empty()) {
    // Written into the by-value config, so that run_federated() later gets the same id that is
    // announced here.
    config.broker_id = bridge::own_broker_id(config);
    bridge::announce_broker_id(*xpub, config.broker_id);
  }
  // Affinity governs connections set up after it, so this has to precede the binds.
  if (auto r = pin_bus_io_threads(*context, *xsub, *xpub); !r) return r;

  auto xsub_bound = bind_socket(*xsub, config.xsub_bind, transports::kMessageXsub, config);
  if (!xsub_bound) return std::unexpected(std::move(xsub_bound.error()));
  auto xpub_bound = bind_socket(*xpub, config.xpub_bind, transports::kMessageXpub, config);
  if (!xpub_bound) return std::unexpected(std::move(xpub_bound.error()));

  // Sent only once both sockets are bound, with the XSUB endpoint first and the XPUB one second;
  // the receiver has to read the pair in that order.
  if (report) {
    // The handle may have stopped waiting; then nobody needs the report.
    (void)report->send({xsub_bound->tcp, xpub_bound->tcp});
    report.reset();
  }
  log_banner(*xsub_bound, *xpub_bound, config, metrics != nullptr);
  // Takes over both sockets and returns from here, so the control pair below exists only for the
  // plain proxy.
  if (!config.peers.empty()) {
    return bridge::run_federated(*context, std::move(*xsub), std::move(*xpub), config, shutdown, std::move(metrics));
  }

  // `control` goes to the proxy thread with the data sockets; `control_client` stays on this one
  // and is lent to forward(), which joins the proxy before it returns.
  auto control = make_socket(*context, zmq::socket_type::pair, "create proxy control PAIR");
  if (!control) return std::unexpected(std::move(control.error()));
  auto control_client = make_socket(*context, zmq::socket_type::pair, "create proxy control client");
  if (!control_client) return std::unexpected(std::move(control_client.error()));
  if (zmq_bind(control->handle(), kProxyControlEndpoint) != 0) return std::unexpected(zmq_failure("bind proxy control"));
  if (zmq_connect(control_client->handle(), kProxyControlEndpoint) != 0) {
    return std::unexpected(zmq_failure("connect proxy control"));
  }
  return forward(*context, ProxySockets{std::move(*xsub), std::move(*xpub), std::move(*control)}, *control_client,
                 shutdown, std::move(metrics));
}

}  // namespace korvane::broker::message_bus
