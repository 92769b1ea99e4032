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
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "broker/bus_config.hpp"
#include "broker/handle/service_bus_handle.hpp"
#include "service_bus/client.hpp"
#include "service_bus/worker_thread.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using korvane::broker::ServiceBusConfig;
using korvane::broker::handle::ServiceBusBroker;
using korvane::service_bus::ServiceClient;
using korvane::service_bus::WorkerThread;

constexpr int kWarmup = 500;
const std::string kBody(64, 'x');

using Caller = std::function<void()>;

struct Result {
  double calls_per_sec = 0;
  double median_us = 0;
  double p99_us = 0;
};

struct Samples {
  std::vector<double> rtts_us;
  double seconds = 0;

  Result result() {
    std::sort(rtts_us.begin(), rtts_us.end());
    return {static_cast<double>(rtts_us.size()) / seconds, rtts_us[rtts_us.size() / 2],
            rtts_us[std::min(rtts_us.size() - 1, rtts_us.size() * 99 / 100)]};
  }
};

// One thread per caller, each making `calls` timed calls; all start together.
void run_segment(std::vector<Caller>& callers, int calls, Samples& samples) {
  const std::size_t n = callers.size();
  std::vector<std::vector<double>> rtts(n);
  std::atomic<std::size_t> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < n; ++c) {
    threads.emplace_back([&, c] {
      rtts[c].reserve(calls);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < calls; ++i) {
        const auto t0 = Clock::now();
        callers[c]();
        rtts[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  while (ready.load() < n) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  samples.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& r : rtts) samples.rtts_us.insert(samples.rtts_us.end(), r.begin(), r.end());
}

void warm_up(std::vector<Caller>& callers) {
  for (auto& call : callers) {
    for (int i = 0; i < kWarmup; ++i) call();
  }
}

std::string loopback(const std::string& bound) {
  const std::string any = "tcp://0.0.0.0:";
  return bound.starts_with(any) ? "tcp://127.0.0.1:" + bound.substr(any.size()) : bound;
}

// A loopback port that was free a moment ago: B's link has to name A's
// backend before A runs (it reconnects until A is there).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("free port");
    std::exit(1);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

ServiceBusConfig loopback_config() {
  ServiceBusConfig config;
  config.frontend_bind = "tcp://127.0.0.1:0";
  config.backend_bind = "tcp://127.0.0.1:0";
  config.bind_all = false;
  return config;
}

ServiceBusBroker start(ServiceBusConfig config) {
  auto broker = ServiceBusBroker::start_with_zmq(std::make_shared<zmq::context_t>(), std::move(config), nullptr);
  if (!broker) {
    fmt::print(stderr, "service broker: {}\n", broker.error().chain());
    std::exit(1);
  }
  return std::move(*broker);
}

// Clients at one broker and workers at another (or the same one).
class Setup {
 public:
  // One broker: clients and workers meet there.
  explicit Setup(int pairs) {
    brokers_.push_back(start(loopback_config()));
    populate(pairs, brokers_[0], brokers_[0]);
  }

  // Two brokers peered both ways; B's workers reach A's clients through the
  // federation only.
  Setup(int pairs, bool /*federated*/) {
    const std::string a_backend = fmt::format("tcp://127.0.0.1:{}", free_port());
    ServiceBusConfig b = loopback_config();
    b.broker_id = "B";
    b.peers = {{a_backend, "A"}};
    brokers_.push_back(start(b));
    ServiceBusConfig a = loopback_config();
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
    for (int w = 0; w < pairs; ++w) {
      workers_.push_back(WorkerThread::spawn_service("bench", loopback(workers_at.backend_endpoint()),
                                                     [](std::string_view in) { return std::string(in); }));
    }
    for (int c = 0; c < pairs; ++c) {
      auto client = ServiceClient::with_context_hwm(std::make_shared<zmq::context_t>(),
                                                    loopback(clients_at.frontend_endpoint()), 4, 4);
      auto shared = std::make_shared<ServiceClient>(std::move(*client));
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

void print_row(const char* name, const Result& r) {
  fmt::print("  {:<16} {:>10.0f} calls/s   median {:>7.1f} us   p99 {:>7.1f} us\n", name, r.calls_per_sec, r.median_us,
             r.p99_us);
}

// The two setups run side by side and their segments alternate (the first
// one changes each time), so a busy spell of the machine hits both alike.
void compare(const char* setup, int pairs, int calls, int segments) {
  Setup federated(pairs, true);
  Setup one(pairs);
  std::vector<Caller>* callers[] = {&federated.callers, &one.callers};
  Samples samples[2];
  for (auto* c : callers) warm_up(*c);
  const int per_segment = std::max(1, calls / segments);
  for (int s = 0; s < segments; ++s) {
    for (int k = 0; k < 2; ++k) {
      const int which = (s + k) % 2;
      run_segment(*callers[which], per_segment, samples[which]);
    }
  }
  const Result f = samples[0].result();
  const Result o = samples[1].result();
  fmt::print("{} ({} calls per client in {} alternating segments, 64-byte bodies)\n", setup, per_segment * segments,
             segments);
  print_row("federated A->B", f);
  print_row("one broker", o);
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
