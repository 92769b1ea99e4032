// Round trips of 64-byte service calls through the service broker, against a
// bare libzmq broker (REQ clients, ROUTER-DEALER zmq_proxy, REP workers) in
// the same run, over TCP loopback.
//
//   service_roundtrip [calls_1x1] [calls_per_client_4x4] [segments]
//
// For each setup it prints calls per second and the median and 99th
// percentile round-trip times, then the ratios service broker / bare broker;
// last the 1x1 round trip beside a client that never reads, against the
// same on an undisturbed broker.
#include <fmt/format.h>
#include <zmq.h>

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

#include "bench_support.hpp"
#include "broker/bus_config.hpp"
#include "broker/handle/service_bus_handle.hpp"
#include "broker/service_bus/metrics.hpp"
#include "service_bus/client.hpp"
#include "service_bus/worker_thread.hpp"

namespace {

using korvane::broker::handle::ServiceBusBroker;
using korvane::broker::service_bus::ServiceMetrics;
using korvane::service_bus::WorkerThread;

constexpr int kWarmup = 500;
const std::string kBody(64, 'x');

using korvane::bench::Caller;
using korvane::bench::CallResult;
using korvane::bench::print_call_row;
using korvane::bench::set_linger_and_marks;

// The service broker with `pairs` worker threads and as many clients.
class ServiceBrokerSetup {
 public:
  // With `metrics` the broker counts its calls there (the stalled case waits
  // on them); the ratio rows run without.
  explicit ServiceBrokerSetup(int pairs, std::shared_ptr<ServiceMetrics> metrics = nullptr) {
    broker_.emplace(korvane::bench::or_die(
        ServiceBusBroker::start_with_zmq(std::make_shared<zmq::context_t>(), korvane::bench::service_loopback_config(),
                                         std::move(metrics)),
        "service broker"));
    korvane::bench::spawn_echo_workers(workers_, pairs, broker_->backend_endpoint());
    for (int c = 0; c < pairs; ++c) {
      auto shared = korvane::bench::shared_client(broker_->frontend_endpoint());
      callers.push_back([shared] {
        if (!shared->call("bench", kBody)) std::abort();
      });
    }
  }
  ~ServiceBrokerSetup() {
    callers.clear();
    for (auto& w : workers_) std::move(w).stop();
    (void)broker_->stop();
  }

  std::vector<Caller> callers;
  const std::string& frontend() const { return broker_->frontend_endpoint(); }

 private:
  std::optional<ServiceBusBroker> broker_;
  std::vector<WorkerThread> workers_;
};

// A DEALER client that pipelines calls of 16 KiB and never reads a reply:
// its pipe in the broker fills, and stays full, while it stays connected.
class StuckClient {
 public:
  // Returns once the broker has dealt with every call it sent, as `metrics`
  // counts them.
  StuckClient(const std::string& frontend, const ServiceMetrics& metrics) {
    const int one = 1;
    const int small = 4096;
    const int zero = 0;
    zmq_setsockopt(socket_, ZMQ_RCVHWM, &one, sizeof one);
    zmq_setsockopt(socket_, ZMQ_RCVBUF, &small, sizeof small);
    zmq_setsockopt(socket_, ZMQ_LINGER, &zero, sizeof zero);
    zmq_connect(socket_, korvane::bench::loopback(frontend).c_str());
    const std::string service = "bench";
    const std::string body(16 * 1024, 's');
    for (int i = 0; i < kCalls; ++i) {
      const std::string id = std::to_string(i);
      zmq_send(socket_, service.data(), service.size(), ZMQ_SNDMORE);
      zmq_send(socket_, id.data(), id.size(), ZMQ_SNDMORE);
      zmq_send(socket_, body.data(), body.size(), 0);
    }
    // Their backlog must be gone before the first measured segment, or the
    // measured calls queue behind it.
    // Each call is counted once it is forwarded or refused (a dropped reply
    // counts again), so the backlog is gone once the counts reach the calls
    // sent and then stay still for half a second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::uint64_t last = 0;
    int still = 0;
    while (still < 25) {
      if (std::chrono::steady_clock::now() > deadline) korvane::bench::die("the stuck client's calls were not dealt with");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::uint64_t now = dealt_with(metrics);
      still = now >= static_cast<std::uint64_t>(kCalls) && now == last ? still + 1 : 0;
      last = now;
    }
  }
  ~StuckClient() {
    zmq_close(socket_);
    zmq_ctx_term(ctx_);
  }

 private:
  static std::uint64_t dealt_with(const ServiceMetrics& metrics) {
    for (const auto& row : metrics.snapshot().services) {
      if (row.name == "bench") return row.calls + row.errors;
    }
    return 0;
  }

  static constexpr int kCalls = 3000;
  void* ctx_ = zmq_ctx_new();
  void* socket_ = zmq_socket(ctx_, ZMQ_DEALER);
};

// REQ clients, a ROUTER-DEALER zmq_proxy and REP workers, each client and
// worker on a context of its own as in the service broker setup. With
// `hwm` 0 every socket keeps libzmq's default marks (1000).
class BareBrokerSetup {
 public:
  BareBrokerSetup(int pairs, int hwm) : proxy_(hwm, fmt::format("inproc://bench-proxy-control-{}", hwm)) {
    for (int w = 0; w < pairs; ++w) {
      workers_.emplace_back([this, hwm] { korvane::bench::run_bare_echo_worker(proxy_.backend(), hwm, 500, stop_); });
    }
    for (int c = 0; c < pairs; ++c) {
      auto req = std::make_shared<Req>();
      set_linger_and_marks(req->socket, hwm);
      // libzmq's proxy can lose a reply at small marks; a relaxed REQ that
      // gives up after a second and asks again keeps the run going, and the
      // losses are counted and printed.
      const int one = 1;
      const int second = 1000;
      zmq_setsockopt(req->socket, ZMQ_REQ_RELAXED, &one, sizeof one);
      zmq_setsockopt(req->socket, ZMQ_REQ_CORRELATE, &one, sizeof one);
      zmq_setsockopt(req->socket, ZMQ_RCVTIMEO, &second, sizeof second);
      zmq_connect(req->socket, proxy_.frontend().c_str());
      callers.push_back([req, this] {
        char buf[128];
        for (;;) {
          zmq_send(req->socket, kBody.data(), kBody.size(), 0);
          if (zmq_recv(req->socket, buf, sizeof buf, 0) == static_cast<int>(kBody.size())) return;
          ++lost;
        }
      });
    }
  }
  ~BareBrokerSetup() {
    callers.clear();
    stop_ = true;
    for (auto& w : workers_) w.join();
  }

  std::vector<Caller> callers;
  std::atomic<int> lost{0};

 private:
  struct Req {
    void* ctx = zmq_ctx_new();
    void* socket = zmq_socket(ctx, ZMQ_REQ);
    ~Req() {
      zmq_close(socket);
      zmq_ctx_term(ctx);
    }
  };

  korvane::bench::BareServiceProxy proxy_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

void print_ratios(const char* against, const CallResult& ours, const CallResult& bare) {
  fmt::print("  ratios vs {}: calls/s {:.2f}, median {:.2f}, p99 {:.2f}\n", against,
             ours.calls_per_sec / bare.calls_per_sec, ours.median_us / bare.median_us, ours.p99_us / bare.p99_us);
}

// The setups run side by side; their segments alternate (and rotate which
// goes first) so that a busy spell of the machine hits all of them alike.
// The bare broker with the service bus's marks (4/4) shows what the marks
// cost apart from the broker: small marks make libzmq signal the writing
// thread every second message on each pipe.
void compare(const char* setup, int pairs, int calls, int segments) {
  ServiceBrokerSetup ours(pairs);
  BareBrokerSetup bare(pairs, 0);
  BareBrokerSetup bare_marks(pairs, 4);
  const int per_segment = std::max(1, calls / segments);
  const std::vector<CallResult> results = korvane::bench::run_alternating(
      {&ours.callers, &bare.callers, &bare_marks.callers}, per_segment, segments, kWarmup);
  const CallResult& o = results[0];
  const CallResult& b = results[1];
  const CallResult& m = results[2];
  fmt::print("{} ({} calls per client in {} alternating segments, 64-byte bodies)\n", setup, per_segment * segments,
             segments);
  print_call_row("service broker", o);
  print_call_row("bare zmq_proxy", b);
  print_call_row("bare, marks 4/4", m);
  for (const auto* b : {&bare, &bare_marks}) {
    if (b->lost > 0) fmt::print("  (a bare broker lost {} repl(ies); each was asked again after 1 s)\n", b->lost.load());
  }
  print_ratios("bare zmq_proxy (need calls/s >= 0.80, median <= 1.25)", o, b);
  print_ratios("bare at marks 4/4", o, m);
}

// The 1x1 round trip while a second client that never reads holds a full
// pipe, against the same round trip on an undisturbed broker, in one run.
void compare_stalled(int calls, int segments) {
  // Both count, so that counting is not what the ratio measures.
  ServiceBrokerSetup undisturbed(1, ServiceMetrics::create());
  const auto stalled_metrics = ServiceMetrics::create();
  ServiceBrokerSetup stalled(1, stalled_metrics);
  StuckClient stuck(stalled.frontend(), *stalled_metrics);
  const int per_segment = std::max(1, calls / segments);
  const std::vector<CallResult> results = korvane::bench::run_alternating(
      {&undisturbed.callers, &stalled.callers}, per_segment, segments, kWarmup);
  fmt::print("1 client x 1 worker beside a client that never reads ({} calls in {} alternating segments)\n",
             per_segment * segments, segments);
  print_call_row("undisturbed broker", results[0]);
  print_call_row("with a stuck client", results[1]);
  print_ratios("undisturbed (need median <= 1.20)", results[1], results[0]);
}

}  // namespace

int main(int argc, char** argv) {
  const int single = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int multi = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int segments = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
  compare("1 client x 1 worker", 1, single, segments);
  compare("4 clients x 4 workers", 4, multi, segments);
  compare_stalled(single, segments);
  return 0;
}
