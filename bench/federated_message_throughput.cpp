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
// The bus sockets and links take --hwm (the bus default, 8); the two
// clients take --client-hwm (ZeroMQ's default, 1000).
//
//   federated_message_throughput [--repeat N] [--hwm N] [--client-hwm N] [--verbose] [count] [size...]
//   defaults: 200000 messages of 64, 1024 and 65536 bytes, 3 repeats
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

#include "broker/bus_config.hpp"
#include "broker/handle/bus_handles.hpp"
#include "message_bus/publisher.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using korvane::broker::BusConfig;
using korvane::broker::MessagePeer;
using korvane::broker::handle::bus_handles::MessageBusBroker;

struct Args {
  std::uint64_t count = 200000;
  std::vector<std::size_t> sizes;
  int repeat = 3;
  int hwm = 8;
  int client_hwm = 1000;
  bool verbose = false;
};

Args parse(int argc, char** argv) {
  Args args;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--verbose") {
      args.verbose = true;
      continue;
    }
    if ((a == "--repeat" || a == "--hwm" || a == "--client-hwm") && i + 1 < argc) {
      (a == "--repeat" ? args.repeat : a == "--hwm" ? args.hwm : args.client_hwm) = std::atoi(argv[++i]);
    } else {
      positional.push_back(a);
    }
  }
  if (!positional.empty()) args.count = std::strtoull(positional[0].c_str(), nullptr, 10);
  for (std::size_t i = 1; i < positional.size(); ++i) {
    args.sizes.push_back(std::strtoull(positional[i].c_str(), nullptr, 10));
  }
  if (args.sizes.empty()) args.sizes = {64, 1024, 65536};
  if (args.count < 2) args.count = 2;
  if (args.repeat < 1) args.repeat = 1;
  return args;
}

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

// A loopback port that was free a moment ago: the two buses of a pair must
// know each other's endpoints before either binds. Never listened on, so it
// is released at once.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket for a free port failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    fail("bind for a free port failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string loopback(std::uint16_t port) { return fmt::format("tcp://127.0.0.1:{}", port); }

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
    if (!started) fail(fmt::format("bus start failed: {}", started.error().chain()));
    broker_.emplace(std::move(*started));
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

struct Run {
  double rate = 0;  // messages per second
  bool ok = false;
};

// Publishes at `xsub` without pause until the subscriber at `xpub` has
// `count` messages.
Run measure(const std::string& xsub, const std::string& xpub, std::uint64_t count, std::size_t size, int hwm) {
  auto context = std::make_shared<zmq::context_t>();
  zmq::socket_t sub(*context, zmq::socket_type::sub);
  sub.set(zmq::sockopt::linger, 0);
  sub.set(zmq::sockopt::sndhwm, hwm);
  sub.set(zmq::sockopt::rcvhwm, hwm);
  sub.set(zmq::sockopt::rcvtimeo, 10000);
  sub.set(zmq::sockopt::subscribe, "");
  sub.connect(xpub);
  auto publisher = korvane::message_bus::Publisher::with_zmq_hwm(context, xsub, hwm, hwm);
  if (!publisher) return {};

  std::atomic<bool> done{false};
  Run run;
  std::thread receiver([&] {
    zmq::message_t frame;
    Clock::time_point first;
    std::uint64_t received = 0;
    while (received < count) {
      if (zmq_msg_recv(frame.handle(), sub.handle(), 0) < 0) break;  // 10 s without a message
      if (frame.more()) continue;  // the topic frame
      if (received++ == 0) first = Clock::now();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
    if (received == count && seconds > 0) run = {static_cast<double>(count - 1) / seconds, true};
    done.store(true);
  });
  const std::string payload(size, 'x');
  while (!done.load(std::memory_order_relaxed)) (void)publisher->publish("/bench/topic", payload);
  receiver.join();
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Run run_single(const Args& args, std::size_t size) {
  Bus bus(args.hwm, "tcp://127.0.0.1:0", "tcp://127.0.0.1:0", "", {});
  return measure(bus.xsub(), bus.xpub(), args.count, size, args.client_hwm);
}

Run run_federated(const Args& args, std::size_t size) {
  Pair pair = start_pair(args.hwm);
  return measure(pair.a->xsub(), pair.b->xpub(), args.count, size, args.client_hwm);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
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
      const Run single = run_single(args, size);
      const Run federated = run_federated(args, size);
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
