// Node to node over TCP loopback, against bare libzmq in the same run:
//
// - throughput: a node's publisher publishes without pause through the
//   message bus broker until another node's subscription callback has seen
//   the message count, against a bare XSUB/XPUB zmq_proxy with a SUB socket
//   read on a thread (the baseline of message_throughput);
// - round trip: a node's service client calls a service that another node
//   serves on its executor, through the service broker, against REQ clients,
//   a ROUTER-DEALER zmq_proxy and a REP worker (the baseline of
//   service_roundtrip).
//
// Variants alternate within each round so that a busy spell of the machine
// hits both alike; the ratios are those of the medians over the rounds.
//
//   node_roundtrip [--rounds N] [--messages N] [--size BYTES] [--calls N]
//   defaults: 5 rounds, 200000 messages of 64 bytes, 4000 calls per round
#include <fmt/format.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bench_support.hpp"
#include "broker/bus_config.hpp"
#include "broker/handle/bus_handles.hpp"
#include "broker/handle/service_bus_handle.hpp"
#include "message_bus/publisher.hpp"
#include "runtime/control_plane.hpp"
#include "runtime/node.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using korvane::broker::handle::ServiceBusBroker;
using korvane::broker::handle::bus_handles::MessageBusBroker;
using korvane::runtime::HighWaterMark;
using korvane::runtime::Node;
using korvane::runtime::NodeOptions;

constexpr int kProxyHwm = 8;     // the message bus default
constexpr int kClientHwm = 1000;  // ZeroMQ's default, as in message_throughput
constexpr int kWarmupCalls = 300;

using Args = korvane::bench::NodeBenchArgs;

Args parse(int argc, char** argv) { return korvane::bench::parse_node_bench_args(argc, argv, {}); }

using korvane::bench::BareProxy;
using korvane::bench::die;
using korvane::bench::median;
using korvane::bench::median_rtt_us;
using korvane::bench::Arrivals;
using korvane::bench::make_node;
using Spinning = korvane::bench::NodeSpinning;
using korvane::bench::set_linger_and_marks;

// The node's options for brokers bound on loopback.
NodeOptions endpoints(std::optional<std::string> xsub, std::optional<std::string> xpub,
                      std::optional<std::string> frontend, std::optional<std::string> backend) {
  NodeOptions options = NodeOptions::empty_endpoints("127.0.0.1");
  options.message_xsub = std::move(xsub);
  options.message_xpub = std::move(xpub);
  options.service_frontend = std::move(frontend);
  options.service_backend = std::move(backend);
  return options;
}

// ---------------------------------------------------------------------------
// Throughput

// Publishes without pause until `arrived` says the count is in, giving up
// after a minute.
void publish_until(const std::function<void()>& publish_one, const Arrivals& arrived, std::uint64_t count) {
  const auto deadline = Clock::now() + 60s;
  while (!arrived.done(count)) {
    publish_one();
    if (Clock::now() > deadline) die("throughput run did not receive every message within a minute");
  }
}

double bare_throughput(const Args& args) {
  BareProxy proxy(kProxyHwm);
  auto context = std::make_shared<zmq::context_t>();
  zmq::socket_t sub(*context, zmq::socket_type::sub);
  sub.set(zmq::sockopt::linger, 0);
  sub.set(zmq::sockopt::sndhwm, kClientHwm);
  sub.set(zmq::sockopt::rcvhwm, kClientHwm);
  sub.set(zmq::sockopt::rcvtimeo, 10000);
  sub.set(zmq::sockopt::subscribe, "");
  sub.connect(proxy.xpub());
  auto publisher = korvane::message_bus::Publisher::with_zmq_hwm(context, proxy.xsub(), kClientHwm, kClientHwm);
  if (!publisher) die("bare publisher: " + publisher.error().to_string());

  Arrivals arrived;
  std::thread reader([&] {
    zmq::message_t frame;
    while (!arrived.done(args.messages)) {
      if (zmq_msg_recv(frame.handle(), sub.handle(), 0) < 0) break;
      if (!frame.more()) arrived.note(args.messages);
    }
  });
  const std::string payload(args.size, 'x');
  publish_until([&] { (void)publisher->publish("/bench/topic", payload); }, arrived, args.messages);
  reader.join();
  return arrived.rate(args.messages);
}

double node_throughput(const Args& args) {
  auto bus = korvane::bench::or_die(
      MessageBusBroker::start_with_zmq(std::make_shared<zmq::context_t>(),
                                       korvane::bench::message_loopback_config(kProxyHwm), nullptr),
      "message bus");
  const NodeOptions options = endpoints(bus.xsub_endpoint(), bus.xpub_endpoint(), std::nullopt, std::nullopt);

  Arrivals arrived;
  std::optional<Node> subscriber(make_node("bench-sub", options));
  const auto counted = korvane::runtime::make_topic_callback([&](std::string_view) { arrived.note(args.messages); });
  if (auto s = subscriber->create_subscription_raw_inner("/bench/topic", kClientHwm, counted); !s) {
    die("subscription: " + s.error().to_string());
  }
  Node publishing = make_node("bench-pub", options);
  auto publisher = publishing.create_publisher_raw_with_hwm("/bench/topic", HighWaterMark{kClientHwm, kClientHwm});
  if (!publisher) die("publisher: " + publisher.error().to_string());
  {
    Spinning spin(*subscriber);
    const std::string payload(args.size, 'x');
    publish_until([&] { (void)publisher->publish(payload); }, arrived, args.messages);
  }
  subscriber.reset();
  (void)bus.stop();
  return arrived.rate(args.messages);
}

// ---------------------------------------------------------------------------
// Round trip

const std::string kBody(64, 'x');

// A REQ client, a ROUTER-DEALER zmq_proxy and a REP worker, each on a
// context of its own, every socket at libzmq's default marks.
class BareServiceSetup {
 public:
  BareServiceSetup() : proxy_(0, "inproc://node-bench-proxy-control") {
    worker_ = std::thread([this] { korvane::bench::run_bare_echo_worker(proxy_.backend(), 0, 200, stop_); });
    req_ctx_ = zmq_ctx_new();
    req_ = zmq_socket(req_ctx_, ZMQ_REQ);
    set_linger_and_marks(req_, 0);
    zmq_connect(req_, proxy_.frontend().c_str());
  }
  ~BareServiceSetup() {
    zmq_close(req_);
    zmq_ctx_term(req_ctx_);
    stop_ = true;
    worker_.join();
  }

  void call() {
    char buf[128];
    zmq_send(req_, kBody.data(), kBody.size(), 0);
    if (zmq_recv(req_, buf, sizeof buf, 0) != static_cast<int>(kBody.size())) die("bare call failed");
  }

 private:
  korvane::bench::BareServiceProxy proxy_;
  void* req_ctx_;
  void* req_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
};

// The service broker, a node serving an echo service on its executor and a
// node calling it.
class NodeServiceSetup {
 public:
  NodeServiceSetup() {
    broker_.emplace(korvane::bench::or_die(
        ServiceBusBroker::start_with_zmq(std::make_shared<zmq::context_t>(), korvane::bench::service_loopback_config(),
                                         nullptr),
        "service bus"));
    const NodeOptions options = endpoints(std::nullopt, std::nullopt, broker_->frontend_endpoint(), broker_->backend_endpoint());
    server_.emplace(make_node("bench-server", options));
    const auto echo = korvane::runtime::make_service_handler([](std::string_view in) { return std::string(in); });
    if (auto s = server_->create_service_raw_inner("/bench/echo", echo); !s) die("service: " + s.error().to_string());
    spinning_.emplace(*server_);
    client_node_.emplace(make_node("bench-client", options));
    auto client = client_node_->create_client_raw("/bench/echo");
    if (!client) die("client: " + client.error().to_string());
    client_.emplace(std::move(*client));
  }
  ~NodeServiceSetup() {
    client_.reset();
    client_node_.reset();
    spinning_.reset();
    server_.reset();
    (void)broker_->stop();
  }

  void call() {
    if (auto reply = client_->call(kBody, 5s); !reply) die("node call failed: " + reply.error().to_string());
  }

 private:
  std::optional<ServiceBusBroker> broker_;
  std::optional<Node> server_;
  std::optional<Spinning> spinning_;
  std::optional<Node> client_node_;
  std::optional<korvane::runtime::NodeServiceClientRaw> client_;
};

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  // No control plane runs here: let each registration give up soon, so that
  // setting up and tearing down the nodes costs little.
  korvane::runtime::control_plane::set_timing({100ms, std::chrono::seconds(10)});

  fmt::print("node to node over TCP loopback, {} rounds\n", args.rounds);
  fmt::print("throughput: {} messages of {} bytes per run, proxy marks {}, client marks {}\n", args.messages,
             args.size, kProxyHwm, kClientHwm);
  std::vector<double> bare_rates, node_rates, rate_ratios;
  for (int r = 0; r < args.rounds; ++r) {
    const bool node_first = r % 2 == 1;
    double node = node_first ? node_throughput(args) : 0;
    const double bare = bare_throughput(args);
    if (!node_first) node = node_throughput(args);
    bare_rates.push_back(bare);
    node_rates.push_back(node);
    rate_ratios.push_back(node / bare);
    fmt::print("  round {}: bare {:>10.0f} msgs/s   node {:>10.0f} msgs/s   node/bare {:.3f}\n", r, bare, node,
               node / bare);
    std::fflush(stdout);
  }

  fmt::print("service round trip: {} calls of {} bytes per round\n", args.calls, kBody.size());
  BareServiceSetup bare_service;
  NodeServiceSetup node_service;
  for (int i = 0; i < kWarmupCalls; ++i) {
    bare_service.call();
    node_service.call();
  }
  std::vector<double> bare_rtts, node_rtts, rtt_ratios;
  for (int r = 0; r < args.rounds; ++r) {
    const double bare = median_rtt_us(args.calls, [&] { bare_service.call(); });
    const double node = median_rtt_us(args.calls, [&] { node_service.call(); });
    bare_rtts.push_back(bare);
    node_rtts.push_back(node);
    rtt_ratios.push_back(node / bare);
    fmt::print("  round {}: bare median {:>7.1f} us   node median {:>7.1f} us   node/bare {:.3f}\n", r, bare, node,
               node / bare);
    std::fflush(stdout);
  }

  const double rate_ratio = median(rate_ratios);
  const double rtt_ratio = median(rtt_ratios);
  fmt::print("summary (medians over rounds)\n");
  fmt::print("  throughput: bare {:.0f} msgs/s, node {:.0f} msgs/s, node/bare {:.3f} (need >= 0.80) {}\n",
             median(bare_rates), median(node_rates), rate_ratio, rate_ratio >= 0.8 ? "ok" : "MISSED");
  fmt::print("  round trip: bare {:.1f} us, node {:.1f} us, node/bare {:.3f} (need <= 1.30) {}\n", median(bare_rtts),
             median(node_rtts), rtt_ratio, rtt_ratio <= 1.3 ? "ok" : "MISSED");
  return 0;
}
