// Message throughput across two federated message buses against one bus,
// one publisher to one subscriber over TCP loopback. The pair names each
// other, so both run the federated forwarder: the publisher is on the first,
// the subscriber on the second. The single bus runs the library's proxy
// (no peers, no metrics). Every bus is set up alike (same marks, TCP only, a
// context of its own); the clients share another.
//
// The publisher publishes without pause until the subscriber has received
// the message count; a PUB socket (and a federation link) drops what the
// pipeline cannot take, so what is measured is the rate at which messages
// arrive, from the first to the last received. A round runs each variant
// once; --repeat rounds are run and both the best rates and the median of
// the per-round ratios are shown (on a shared machine the paired ratio is
// the steadier figure).
//
// The bus sockets take --hwm (the bus default, 8), and so do the links, with
// at least 1000 to send and 100 to receive; the two clients take
// --client-hwm (ZeroMQ's default, 1000).
//
//   federated_message_throughput [--repeat N] [--hwm N] [--client-hwm N] [--verbose] [count] [size...]
//   defaults: 200000 messages of 64, 1024 and 65536 bytes, 3 repeats
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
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
#include "message_bus/publisher.hpp"

namespace {

using korvane::broker::BusConfig;
using korvane::broker::MessagePeer;
using korvane::broker::handle::bus_handles::MessageBusBroker;

using korvane::bench::die;
using korvane::bench::loopback;
using korvane::bench::measure_throughput;
using korvane::bench::median;
using korvane::bench::ThroughputArgs;
using korvane::bench::ThroughputRun;

// A loopback port that was free a moment ago: the two buses of a pair must
// know each other's endpoints before either binds.
std::uint16_t free_port() {
  const auto port = korvane::bench::free_loopback_port();
  if (!port) die(port.error());
  return *port;
}

class Bus {
 public:
  Bus(int hwm, std::string xsub, std::string xpub, std::string id, std::vector<MessagePeer> peers)
      : context_(std::make_shared<zmq::context_t>()) {
    BusConfig config;
    config.xsub_bind = std::move(xsub);
    config.xpub_bind = std::move(xpub);
    config.bind_aliases = false;
    config.snd_hwm = config.rcv_hwm = hwm;
    config.broker_id = std::move(id);
    config.peers = std::move(peers);
    auto started = MessageBusBroker::start_with_zmq(context_, config, nullptr);
    broker_.emplace(korvane::bench::or_die(std::move(started), "bus start failed"));
  }
  ~Bus() {
    if (auto r = broker_->stop(); !r) fmt::print(stderr, "bus stop failed: {}\n", r.error().chain());
  }
  const std::string& xsub() const { return broker_->xsub_endpoint(); }
  const std::string& xpub() const { return broker_->xpub_endpoint(); }

 private:
  std::shared_ptr<zmq::context_t> context_;
  std::optional<MessageBusBroker> broker_;
};

// The federation notice of each start goes to standard output, between the
// table's rows; it is kept out of the way by redirecting the descriptor to
// /dev/null while the pair starts.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

struct Pair {
  std::unique_ptr<Bus> a;
  std::unique_ptr<Bus> b;
};

Pair start_pair(int hwm) {
  const std::uint16_t a_xsub = free_port(), a_xpub = free_port(), b_xsub = free_port(), b_xpub = free_port();
  QuietStdout quiet;
  Pair pair;
  pair.a = std::make_unique<Bus>(hwm, loopback(a_xsub), loopback(a_xpub), "bench-a",
                                 std::vector<MessagePeer>{{loopback(b_xpub), loopback(b_xsub)}});
  pair.b = std::make_unique<Bus>(hwm, loopback(b_xsub), loopback(b_xpub), "bench-b",
                                 std::vector<MessagePeer>{{loopback(a_xpub), loopback(a_xsub)}});
  return pair;
}

ThroughputRun run_single(const ThroughputArgs& args, std::size_t size) {
  Bus bus(args.hwm, "tcp://127.0.0.1:0", "tcp://127.0.0.1:0", "", {});
  return measure_throughput(bus.xsub(), bus.xpub(), args.count, size, args.client_hwm);
}

ThroughputRun run_federated(const ThroughputArgs& args, std::size_t size) {
  Pair pair = start_pair(args.hwm);
  return measure_throughput(pair.a->xsub(), pair.b->xpub(), args.count, size, args.client_hwm);
}

}  // namespace

int main(int argc, char** argv) {
  const ThroughputArgs args = korvane::bench::parse_throughput_args(argc, argv);
  fmt::print("federated message throughput: {} messages per run, {} rounds, bus hwm {}, client hwm {}\n", args.count,
             args.repeat, args.hwm, args.client_hwm);
  fmt::print("one bus (proxy) against two federated buses (publish at A, subscribe at B): best rates, their ratio,\n"
             "and the median of the per-round ratios\n");
  fmt::print("{:>8}  {:>14}  {:>16}  {:>12}  {:>12}\n", "bytes", "single msgs/s", "federated msgs/s", "fed/single",
             "median f/s");
  std::fflush(stdout);
  bool failed = false;
  for (const std::size_t size : args.sizes) {
    double best_single = 0, best_federated = 0;
    std::vector<double> ratios;
    for (int r = 0; r < args.repeat; ++r) {
      const ThroughputRun single = run_single(args, size);
      const ThroughputRun federated = run_federated(args, size);
      failed |= !single.ok || !federated.ok;
      best_single = std::max(best_single, single.rate);
      best_federated = std::max(best_federated, federated.rate);
      if (single.rate > 0) ratios.push_back(federated.rate / single.rate);
      if (args.verbose) {
        fmt::print("  round {} {:>8} bytes: single {:.0f} msgs/s, federated {:.0f} msgs/s\n", r, size, single.rate,
                   federated.rate);
      }
    }
    fmt::print("{:>8}  {:>14.0f}  {:>16.0f}  {:>12.3f}  {:>12.3f}\n", size, best_single, best_federated,
               best_single > 0 ? best_federated / best_single : 0.0, ratios.empty() ? 0.0 : median(ratios));
    std::fflush(stdout);
  }
  if (failed) fmt::print("some runs did not receive every message within 10 s of silence\n");
  return failed ? 1 : 0;
}
