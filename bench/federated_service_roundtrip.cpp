// Round trips of 64-byte service calls across two federated service brokers
// on TCP loopback (clients at broker A, workers at broker B, every call
// crossing A's backend, B's link and B's backend and back), against one
// service broker with the same clients and workers, in the same run.
//
//   federated_service_roundtrip [calls_1x1] [calls_per_client_4x4] [segments]
//
// For each setup it prints calls per second and the median and 99th
// percentile round-trip times, the ratios federated / one broker, and any
// call that failed (a reply lost on a link is answered "NO_WORKER" by A's
// correlation expiry).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bench_support.hpp"
#include "broker/bus_config.hpp"
#include "broker/handle/service_bus_handle.hpp"
#include "service_bus/client.hpp"
#include "service_bus/worker_thread.hpp"

namespace {

using korvane::broker::ServiceBusConfig;
using korvane::broker::handle::ServiceBusBroker;
using korvane::service_bus::ServiceClient;
using korvane::service_bus::WorkerThread;

constexpr int kWarmup = 500;
const std::string kBody(64, 'x');

using korvane::bench::Caller;
using korvane::bench::CallResult;
using korvane::bench::loopback;
using korvane::bench::print_call_row;

// A loopback port that was free a moment ago: B's link has to name A's
// backend before A runs (it reconnects until A is there).
int free_port() {
  const auto port = korvane::bench::free_loopback_port();
  if (!port) {
    std::perror("free port");
    std::exit(1);
  }
  return *port;
}

ServiceBusBroker start(ServiceBusConfig config) {
  return korvane::bench::or_die(
      ServiceBusBroker::start_with_zmq(std::make_shared<zmq::context_t>(), std::move(config), nullptr),
      "service broker");
}

// Clients at one broker and workers at another (or the same one).
class Setup {
 public:
  // One broker: clients and workers meet there.
  explicit Setup(int pairs) {
    brokers_.push_back(start(korvane::bench::service_loopback_config()));
    populate(pairs, brokers_[0], brokers_[0]);
  }

  // Two brokers peered both ways; B's workers reach A's clients through the
  // federation only.
  Setup(int pairs, bool /*federated*/) {
    const std::string a_backend = fmt::format("tcp://127.0.0.1:{}", free_port());
    ServiceBusConfig b = korvane::bench::service_loopback_config();
    b.broker_id = "B";
    b.peers = {{a_backend, "A"}};
    brokers_.push_back(start(b));
    ServiceBusConfig a = korvane::bench::service_loopback_config();
    a.broker_id = "A";
    a.backend_bind = a_backend;
    a.peers = {{loopback(brokers_[0].backend_endpoint()), "B"}};
    brokers_.push_back(start(a));
    populate(pairs, brokers_[1], brokers_[0]);
  }

  ~Setup() {
    callers.clear();
    for (auto& w : workers_) std::move(w).stop();
    for (auto& b : brokers_) (void)b.stop();
  }

  std::vector<Caller> callers;
  std::atomic<int> failed{0};

 private:
  void populate(int pairs, ServiceBusBroker& clients_at, ServiceBusBroker& workers_at) {
    korvane::bench::spawn_echo_workers(workers_, pairs, workers_at.backend_endpoint());
    for (int c = 0; c < pairs; ++c) {
      auto shared = korvane::bench::shared_client(clients_at.frontend_endpoint());
      callers.push_back([shared, this] {
        while (!shared->call("bench", kBody, std::nullopt, std::chrono::seconds(10))) ++failed;
      });
    }
    // The workers are announced (and, federated, advertised) before timing.
    auto probe = ServiceClient::with_context_hwm(std::make_shared<zmq::context_t>(),
                                                 loopback(clients_at.frontend_endpoint()), 4, 4);
    while (!probe->call("bench", kBody, std::nullopt, std::chrono::seconds(10))) {
    }
  }

  std::vector<ServiceBusBroker> brokers_;
  std::vector<WorkerThread> workers_;
};

// The federated pair against one broker, their segments alternating.
void compare(const char* setup, int pairs, int calls, int segments) {
  Setup federated(pairs, true);
  Setup one(pairs);
  const int per_segment = std::max(1, calls / segments);
  const std::vector<CallResult> results =
      korvane::bench::run_alternating({&federated.callers, &one.callers}, per_segment, segments, kWarmup);
  const CallResult& f = results[0];
  const CallResult& o = results[1];
  fmt::print("{} ({} calls per client in {} alternating segments, 64-byte bodies)\n", setup, per_segment * segments,
             segments);
  print_call_row("federated A->B", f);
  print_call_row("one broker", o);
  fmt::print("  ratios federated / one broker: calls/s {:.2f}, median {:.2f}, p99 {:.2f}\n",
             f.calls_per_sec / o.calls_per_sec, f.median_us / o.median_us, f.p99_us / o.p99_us);
  fmt::print("  failed calls (asked again): federated {}, one broker {}\n", federated.failed.load(), one.failed.load());
}

}  // namespace

int main(int argc, char** argv) {
  const int single = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int multi = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int segments = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
  compare("1 client x 1 worker", 1, single, segments);
  compare("4 clients x 4 workers", 4, multi, segments);
  return 0;
}
