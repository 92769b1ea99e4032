// Message throughput, one publisher to one subscriber over TCP loopback,
// through a bare libzmq XSUB/XPUB zmq_proxy and through MessageBusBroker
// without and with metrics, all set up alike (same marks, linger 0,
// immediate, TCP only, the proxy on a context of its own, the clients on
// another); then through a whole broker started with --no-console and with
// the console (metrics, control plane and status publisher running), whose
// paired ratio the console must keep at 0.8 or more.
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
// Then the paced case: one second of messages published at a steady rate
// (10,000, 50,000 and 100,000 a second, 64 and 1024 bytes) through the bare
// proxy and through MessageBusBroker with metrics, both at the bus's
// default marks (8), the subscriber at 8 too and the publisher at the marks
// of a node's publisher made without marks of its own (1000 to send); what
// arrived is counted, not timed. A stream the path can carry arrives whole
// through the broker.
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

#include "bench_support.hpp"
#include "console_broker.hpp"
#include "broker/bus_config.hpp"
#include "broker/handle/bus_handles.hpp"
#include "broker/message_bus/metrics.hpp"
#include "message_bus/publisher.hpp"
#include "zmq_helpers/socket.hpp"

namespace {

using korvane::broker::handle::bus_handles::MessageBusBroker;
using korvane::broker::message_bus::MessageMetrics;

using korvane::bench::BareProxy;
using korvane::bench::measure_throughput;
using korvane::bench::median;
using korvane::bench::ThroughputArgs;
using korvane::bench::ThroughputRun;

class Broker {
 public:
  Broker(int hwm, bool with_metrics) : context_(std::make_shared<zmq::context_t>()) {
    metrics_ = with_metrics ? MessageMetrics::create() : nullptr;
    broker_.emplace(korvane::bench::or_die(
        MessageBusBroker::start_with_zmq(context_, korvane::bench::message_loopback_config(hwm), metrics_),
        "broker start failed"));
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

// A whole broker on loopback, TCP only, with or without its console.
class WholeBroker {
 public:
  WholeBroker(int hwm, bool console) : broker_(korvane::bench::start_whole_broker(hwm, console)) {}
  ~WholeBroker() {
    if (auto r = broker_.stop(); !r) fmt::print(stderr, "broker stop failed: {}\n", r.error().chain());
  }
  const std::string& xsub() const { return broker_.message_xsub(); }
  const std::string& xpub() const { return broker_.message_xpub(); }

 private:
  korvane::broker::handle::KorvaneBroker broker_;
};

enum class Variant { Bare, Broker, Metrics, NoConsole, Console };
constexpr int kVariants = 5;

ThroughputRun run_once(Variant variant, const ThroughputArgs& args, std::size_t size) {
  if (variant == Variant::Bare) {
    BareProxy proxy(args.hwm);
    return measure_throughput(proxy.xsub(), proxy.xpub(), args.count, size, args.client_hwm);
  }
  if (variant == Variant::NoConsole || variant == Variant::Console) {
    WholeBroker broker(args.hwm, variant == Variant::Console);
    return measure_throughput(broker.xsub(), broker.xpub(), args.count, size, args.client_hwm);
  }
  Broker bus(args.hwm, variant == Variant::Metrics);
  return measure_throughput(bus.xsub(), bus.xpub(), args.count, size, args.client_hwm);
}

// Publishes `count` messages of `size` bytes at `rate` a second and counts
// those that arrive: whatever is due goes at once, and the publisher sleeps
// while it is ahead. A warm-up topic goes first until the subscription has
// reached the publisher; the count ends after a second without a message.
std::uint64_t paced_delivery(const std::string& xsub, const std::string& xpub, double rate, std::uint64_t count,
                             std::size_t size, int publisher_hwm, int hwm) {

  auto context = std::make_shared<zmq::context_t>();
  zmq::socket_t sub = korvane::bench::bench_subscriber(*context, xpub, hwm, 1000, "/bench/");
  auto made = korvane::message_bus::Publisher::with_zmq_hwm(context, xsub, publisher_hwm, hwm);
  if (!made) {
    fmt::print(stderr, "publisher connect failed: {}\n", made.error().to_string());
    std::exit(1);
  }
  korvane::message_bus::Publisher publisher = std::move(*made);
  std::atomic<bool> warm{false};
  std::uint64_t received = 0;
  std::thread receiver([&] {
    zmq::message_t topic;
    zmq::message_t payload;
    for (;;) {
      if (zmq_msg_recv(topic.handle(), sub.handle(), 0) < 0) {
        if (warm.load()) return;  // a second without a message
        continue;
      }
      (void)zmq_msg_recv(payload.handle(), sub.handle(), 0);
      if (korvane::zmq_helpers::view(topic) == "/bench/warm") {
        warm.store(true);
      } else if (++received == count) {
        return;
      }
    }
  });
  while (!warm.load()) {
    (void)publisher.publish("/bench/warm", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last warm-ups pass
  const std::string body(size, 'x');
  const auto start = korvane::bench::Clock::now();
  const auto due_at = [&](std::uint64_t n) {
    return start + std::chrono::duration_cast<korvane::bench::Clock::duration>(std::chrono::duration<double>(n / rate));
  };
  for (std::uint64_t sent = 0; sent < count;) {
    const auto now = korvane::bench::Clock::now();
    while (sent < count && due_at(sent) <= now) {
      (void)publisher.publish("/bench/paced", body);
      ++sent;
    }
    if (sent < count && due_at(sent) - now > std::chrono::microseconds(500)) std::this_thread::sleep_until(due_at(sent));
  }
  receiver.join();
  return received;
}

void run_paced(const ThroughputArgs& args) {
  constexpr int kDefaultMark = 8;
  constexpr int kPublisherMark = 1000;
  fmt::print("\npaced: one second at each rate, proxy and subscriber at mark {}, publisher {}/{}; delivered % (median "
             "of {} rounds)\n",
             kDefaultMark, kPublisherMark, kDefaultMark, args.repeat);
  fmt::print("{:>8}  {:>10}  {:>12}  {:>16}\n", "bytes", "msgs/s", "bare proxy", "broker+metrics");
  for (const std::size_t size : {std::size_t{64}, std::size_t{1024}}) {
    for (const double rate : {10'000.0, 50'000.0, 100'000.0}) {
      const auto count = static_cast<std::uint64_t>(rate);
      std::vector<double> bare, broker;
      for (int r = 0; r < args.repeat; ++r) {
        {
          BareProxy proxy(kDefaultMark);
          const auto got = paced_delivery(proxy.xsub(), proxy.xpub(), rate, count, size, kPublisherMark, kDefaultMark);
          bare.push_back(100.0 * got / count);
        }
        Broker bus(kDefaultMark, true);
        const auto got = paced_delivery(bus.xsub(), bus.xpub(), rate, count, size, kPublisherMark, kDefaultMark);
        broker.push_back(100.0 * got / count);
      }
      fmt::print("{:>8}  {:>10.0f}  {:>11.2f}%  {:>15.2f}%\n", size, rate, median(bare), median(broker));
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const ThroughputArgs args = korvane::bench::parse_throughput_args(argc, argv);
  fmt::print("message throughput: {} messages per run, {} rounds, proxy hwm {}, client hwm {}\n", args.count,
             args.repeat, args.hwm, args.client_hwm);
  fmt::print("best rate of each variant over the rounds, their ratio, and the median of the per-round ratios\n");
  fmt::print("{:>8}  {:>13}  {:>13}  {:>13}  {:>12}  {:>12}  {:>12}  {:>12}\n", "bytes", "bare msgs/s",
             "broker msgs/s", "metrics msgs/s", "broker/bare", "metrics/bare", "median b/b", "median m/b");
  bool failed = false;
  constexpr const char* kNames[] = {"bare", "broker", "metrics", "no-console", "console"};
  struct ConsoleRow {
    std::size_t size;
    double no_console, console, median;
  };
  std::vector<ConsoleRow> console_rows;
  for (const std::size_t size : args.sizes) {
    double best[kVariants] = {0, 0, 0, 0, 0};
    std::vector<double> broker_ratio, metrics_ratio, console_ratio;
    for (int r = 0; r < args.repeat; ++r) {
      double rate[kVariants] = {0, 0, 0, 0, 0};
      for (int v = 0; v < kVariants; ++v) {
        const ThroughputRun run = run_once(static_cast<Variant>(v), args, size);
        failed |= !run.ok;
        rate[v] = run.rate;
        best[v] = std::max(best[v], run.rate);
        if (args.verbose) fmt::print("  round {} {:>8} bytes {:>8}: {:.0f} msgs/s\n", r, size, kNames[v], run.rate);
      }
      if (rate[0] > 0) {
        broker_ratio.push_back(rate[1] / rate[0]);
        metrics_ratio.push_back(rate[2] / rate[0]);
      }
      if (rate[3] > 0) console_ratio.push_back(rate[4] / rate[3]);
    }
    console_rows.push_back({size, best[3], best[4], console_ratio.empty() ? 0.0 : median(console_ratio)});
    const auto ratio = [&](double x) { return best[0] > 0 ? x / best[0] : 0.0; };
    fmt::print("{:>8}  {:>13.0f}  {:>13.0f}  {:>13.0f}  {:>12.3f}  {:>12.3f}  {:>12.3f}  {:>12.3f}\n", size, best[0],
               best[1], best[2], ratio(best[1]), ratio(best[2]), broker_ratio.empty() ? 0.0 : median(broker_ratio),
               metrics_ratio.empty() ? 0.0 : median(metrics_ratio));
    std::fflush(stdout);
  }
  fmt::print("\nwhole broker, --no-console against the console enabled (required: console/no-console >= 0.8 at 64 B)\n");
  fmt::print("{:>8}  {:>16}  {:>16}  {:>20}\n", "bytes", "no-console msgs/s", "console msgs/s", "median console/no-c.");
  bool below = false;
  for (const ConsoleRow& row : console_rows) {
    fmt::print("{:>8}  {:>16.0f}  {:>16.0f}  {:>20.3f}\n", row.size, row.no_console, row.console, row.median);
    if (row.size == 64 && row.median < 0.8) below = true;
  }
  if (below) fmt::print("the console keeps less than 0.8 of the --no-console throughput at 64 B\n");
  run_paced(args);
  if (failed) fmt::print("some runs did not receive every message within 10 s of silence\n");
  return failed || below ? 1 : 0;
}
