// Message throughput, one publisher to one subscriber over TCP loopback,
// through a bare libzmq XSUB/XPUB zmq_proxy and through MessageBusBroker
// without and with metrics, all set up alike (same marks, linger 0,
// immediate, TCP only, the proxy on a context of its own, the clients on
// another).
//
// The publisher publishes without pause until the subscriber has received
// the message count; a PUB socket drops what the pipeline cannot take, so
// what is measured is the rate at which messages arrive, from the first to
// the last received. A round runs each variant once; --repeat rounds are run
// and both the best rates and the median of the per-round ratios are shown
// (on a shared machine the paired ratio is the steadier figure).
//
// The proxy sockets take --hwm (the bus default, 8); the two clients take
// --client-hwm (ZeroMQ's default, 1000). A publisher with a mark of 8 that
// never pauses measures itself, not the proxy: a full PUB pipe drops, and the
// socket learns that room was made only when it next processes commands.
//
//   message_throughput [--repeat N] [--hwm N] [--client-hwm N] [--verbose] [count] [size...]
//   defaults: 200000 messages of 64, 1024 and 65536 bytes, 3 repeats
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

#include "broker/bus_config.hpp"
#include "broker/handle/bus_handles.hpp"
#include "broker/message_bus/metrics.hpp"
#include "message_bus/publisher.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using korvane::broker::handle::bus_handles::MessageBusBroker;
using korvane::broker::message_bus::MessageMetrics;

struct Args {
  std::uint64_t count = 200000;
  std::vector<std::size_t> sizes;
  int repeat = 3;
  int hwm = 8;            // the proxy sockets' marks: the bus default
  int client_hwm = 1000;  // the publisher's and subscriber's: ZeroMQ's default
  bool verbose = false;   // print every run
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
  for (std::size_t i = 1; i < positional.size(); ++i) args.sizes.push_back(std::strtoull(positional[i].c_str(), nullptr, 10));
  if (args.sizes.empty()) args.sizes = {64, 1024, 65536};
  if (args.count < 2) args.count = 2;
  if (args.repeat < 1) args.repeat = 1;
  return args;
}

void set_bus_options(zmq::socket_t& s, int hwm) {
  s.set(zmq::sockopt::linger, 0);
  s.set(zmq::sockopt::sndhwm, hwm);
  s.set(zmq::sockopt::rcvhwm, hwm);
  s.set(zmq::sockopt::immediate, 1);
}

// XSUB/XPUB through zmq_proxy on a thread; stopped by shutting its context.
class BareProxy {
 public:
  explicit BareProxy(int hwm) : context_(std::make_unique<zmq::context_t>()) {
    zmq::socket_t xsub(*context_, zmq::socket_type::xsub);
    zmq::socket_t xpub(*context_, zmq::socket_type::xpub);
    set_bus_options(xsub, hwm);
    set_bus_options(xpub, hwm);
    xsub.bind("tcp://127.0.0.1:0");
    xpub.bind("tcp://127.0.0.1:0");
    xsub_ = xsub.get(zmq::sockopt::last_endpoint);
    xpub_ = xpub.get(zmq::sockopt::last_endpoint);
    thread_ = std::thread([xsub = std::move(xsub), xpub = std::move(xpub)]() mutable {
      zmq_proxy(xsub.handle(), xpub.handle(), nullptr);
    });
  }
  ~BareProxy() {
    context_->shutdown();
    thread_.join();
  }
  const std::string& xsub() const { return xsub_; }
  const std::string& xpub() const { return xpub_; }

 private:
  std::unique_ptr<zmq::context_t> context_;
  std::string xsub_;
  std::string xpub_;
  std::thread thread_;
};

class Broker {
 public:
  Broker(int hwm, bool with_metrics) : context_(std::make_shared<zmq::context_t>()) {
    korvane::broker::BusConfig config;
    config.xsub_bind = "tcp://127.0.0.1:0";
    config.xpub_bind = "tcp://127.0.0.1:0";
    config.bind_aliases = false;
    config.snd_hwm = config.rcv_hwm = hwm;
    metrics_ = with_metrics ? MessageMetrics::create() : nullptr;
    auto started = MessageBusBroker::start_with_zmq(context_, config, metrics_);
    if (!started) {
      fmt::print(stderr, "broker start failed: {}\n", started.error().chain());
      std::exit(1);
    }
    broker_.emplace(std::move(*started));
  }
  ~Broker() {
    if (auto r = broker_->stop(); !r) fmt::print(stderr, "broker stop failed: {}\n", r.error().chain());
  }
  const std::string& xsub() const { return broker_->xsub_endpoint(); }
  const std::string& xpub() const { return broker_->xpub_endpoint(); }
  std::uint64_t counted() const { return metrics_ ? metrics_->snapshot().total_messages : 0; }

 private:
  std::shared_ptr<zmq::context_t> context_;
  std::shared_ptr<MessageMetrics> metrics_;
  std::optional<MessageBusBroker> broker_;
};

struct Run {
  double rate = 0;  // messages per second
  bool ok = false;
};

// Publishes without pause until the subscriber has `count` messages.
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

enum class Variant { Bare, Broker, Metrics };

Run run_once(Variant variant, const Args& args, std::size_t size) {
  if (variant == Variant::Bare) {
    BareProxy proxy(args.hwm);
    return measure(proxy.xsub(), proxy.xpub(), args.count, size, args.client_hwm);
  }
  Broker bus(args.hwm, variant == Variant::Metrics);
  return measure(bus.xsub(), bus.xpub(), args.count, size, args.client_hwm);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  fmt::print("message throughput: {} messages per run, {} rounds, proxy hwm {}, client hwm {}\n", args.count,
             args.repeat, args.hwm, args.client_hwm);
  fmt::print("best rate of each variant over the rounds, their ratio, and the median of the per-round ratios\n");
  fmt::print("{:>8}  {:>13}  {:>13}  {:>13}  {:>12}  {:>12}  {:>12}  {:>12}\n", "bytes", "bare msgs/s",
             "broker msgs/s", "metrics msgs/s", "broker/bare", "metrics/bare", "median b/b", "median m/b");
  bool failed = false;
  constexpr const char* kNames[] = {"bare", "broker", "metrics"};
  for (const std::size_t size : args.sizes) {
    double best[3] = {0, 0, 0};
    std::vector<double> broker_ratio, metrics_ratio;
    for (int r = 0; r < args.repeat; ++r) {
      double rate[3] = {0, 0, 0};
      for (int v = 0; v < 3; ++v) {
        const Run run = run_once(static_cast<Variant>(v), args, size);
        failed |= !run.ok;
        rate[v] = run.rate;
        best[v] = std::max(best[v], run.rate);
        if (args.verbose) fmt::print("  round {} {:>8} bytes {:>8}: {:.0f} msgs/s\n", r, size, kNames[v], run.rate);
      }
      if (rate[0] > 0) {
        broker_ratio.push_back(rate[1] / rate[0]);
        metrics_ratio.push_back(rate[2] / rate[0]);
      }
    }
    const auto ratio = [&](double x) { return best[0] > 0 ? x / best[0] : 0.0; };
    fmt::print("{:>8}  {:>13.0f}  {:>13.0f}  {:>13.0f}  {:>12.3f}  {:>12.3f}  {:>12.3f}  {:>12.3f}\n", size, best[0],
               best[1], best[2], ratio(best[1]), ratio(best[2]), broker_ratio.empty() ? 0.0 : median(broker_ratio),
               metrics_ratio.empty() ? 0.0 : median(metrics_ratio));
    std::fflush(stdout);
  }
  if (failed) fmt::print("some runs did not receive every message within 10 s of silence\n");
  return failed ? 1 : 0;
}
