// What a service call costs as the services of the executor that answers it
// grow: two executors on one service broker, one serving 10 services and one
// serving 300 (each spun on a thread of its own), and a client calling the
// first service of each in turn, over TCP loopback. Both share the broker,
// so the broker's own work is the same for either; what differs is the
// executor's round. The rounds alternate which executor is called first,
// and the median of the per-round ratios (300 / 10) is shown with the load.
//
//   executor_services [calls per round] [rounds] [threads]
//   defaults: 3000 calls, 7 rounds, 0 threads (single-threaded executors;
//   a number above 0 gives multi-threaded executors with that many)
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bench_support.hpp"
#include "broker/handle/service_bus_handle.hpp"
#include "runtime/executor.hpp"
#include "service_bus/client.hpp"

namespace {

using namespace std::chrono_literals;
using korvane::bench::die;
using korvane::bench::median;
using korvane::bench::median_rtt_us;
using korvane::broker::handle::ServiceBusBroker;
using korvane::runtime::CallbackGroup;
using korvane::runtime::CallbackGroupType;
using korvane::runtime::ExecutorHandle;

constexpr int kWarmupCalls = 300;
const std::string kBody(64, 'x');

ExecutorHandle make_executor(int threads) {
  auto context = std::make_shared<zmq::context_t>();
  auto made = threads > 0 ? korvane::runtime::MultiThreadedExecutor::with_context(context, threads)
                          : korvane::runtime::SingleThreadedExecutor::with_context(context);
  if (!made) die("executor: " + made.error().to_string());
  return std::move(*made);
}

// An executor serving `count` echo services "{prefix}/0" .. on the broker's
// backend, spun on a thread until it goes; and a client of its first one.
class ServingExecutor {
 public:
  ServingExecutor(const ServiceBusBroker& broker, const std::string& prefix, int count, int threads)
      : executor_(make_executor(threads)), first_(prefix + "/0") {
    const auto echo = korvane::runtime::make_service_handler([](std::string_view in) { return std::string(in); });
    const CallbackGroup group(CallbackGroupType::MutuallyExclusive);
    const std::string backend = korvane::bench::loopback(broker.backend_endpoint());
    for (int i = 0; i < count; ++i) {
      auto id = executor_.register_service(fmt::format("{}/{}", prefix, i), echo, group, backend);
      if (!id) die("register service: " + id.error().to_string());
    }
    spinner_ = std::thread([this] {
      if (auto spun = executor_.spin(); !spun) die("spin: " + spun.error().to_string());
    });
    auto client = korvane::service_bus::ServiceClient::with_context_hwm(
        std::make_shared<zmq::context_t>(), korvane::bench::loopback(broker.frontend_endpoint()), 4, 4);
    if (!client) die("client: " + client.error().to_string());
    client_.emplace(std::move(*client));
  }
  ~ServingExecutor() {
    (void)executor_.stop();
    spinner_.join();
  }
  ServingExecutor(const ServingExecutor&) = delete;
  ServingExecutor& operator=(const ServingExecutor&) = delete;

  void call() {
    auto reply = client_->call(first_, kBody, std::nullopt, 5s);
    if (!reply) die(fmt::format("call {}: {}", first_, reply.error().to_string()));
  }

 private:
  ExecutorHandle executor_;
  std::string first_;
  std::thread spinner_;
  std::optional<korvane::service_bus::ServiceClient> client_;
};

}  // namespace

int main(int argc, char** argv) {
  korvane::bench::die_prefix = "executor_services: ";
  const int calls = korvane::bench::positional(argc, argv, 1, 3000);
  const int rounds = korvane::bench::positional(argc, argv, 2, 7);
  const int threads = argc > 3 ? std::atoi(argv[3]) : 0;
  constexpr int kSmall = 10;
  constexpr int kLarge = 300;

  auto broker = korvane::bench::or_die(
      ServiceBusBroker::start_with_zmq(std::make_shared<zmq::context_t>(), korvane::bench::service_loopback_config(),
                                       nullptr),
      "service bus");
  fmt::print("service calls of {} bytes to an executor serving {} against one serving {} ({}), {} calls, {} rounds\n",
             kBody.size(), kLarge, kSmall, threads > 0 ? fmt::format("{} pool threads", threads) : "single-threaded",
             calls, rounds);
  fmt::print("load before: {}\n", korvane::bench::load_average());
  {
    ServingExecutor small(broker, "/bench/small", kSmall, threads);
    ServingExecutor large(broker, "/bench/large", kLarge, threads);
    for (int i = 0; i < kWarmupCalls; ++i) {
      small.call();
      large.call();
    }
    std::vector<double> small_rtts, large_rtts, ratios;
    for (int r = 0; r < rounds; ++r) {
      const bool large_first = r % 2 == 1;
      double large_rtt = large_first ? median_rtt_us(calls, [&] { large.call(); }) : 0;
      const double small_rtt = median_rtt_us(calls, [&] { small.call(); });
      if (!large_first) large_rtt = median_rtt_us(calls, [&] { large.call(); });
      small_rtts.push_back(small_rtt);
      large_rtts.push_back(large_rtt);
      ratios.push_back(large_rtt / small_rtt);
      fmt::print("  round {}: {} services {:>7.1f} us   {} services {:>7.1f} us   ratio {:.3f}\n", r, kSmall,
                 small_rtt, kLarge, large_rtt, large_rtt / small_rtt);
      std::fflush(stdout);
    }
    const double ratio = median(ratios);
    fmt::print("median round trip: {} services {:.1f} us, {} services {:.1f} us, ratio {:.3f} (need <= 1.50) {}\n",
               kSmall, median(small_rtts), kLarge, median(large_rtts), ratio, ratio <= 1.5 ? "ok" : "MISSED");
  }
  fmt::print("load after: {}\n", korvane::bench::load_average());
  (void)broker.stop();
  return 0;
}
