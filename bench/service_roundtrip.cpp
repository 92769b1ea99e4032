// Round trips of 64-byte service calls through the service broker, against a
// bare libzmq broker (REQ clients, ROUTER-DEALER zmq_proxy, REP workers) in
// the same run, over TCP loopback.
//
//   service_roundtrip [calls_1x1] [calls_per_client_4x4] [segments]
//
// For each setup it prints calls per second and the median and 99th
// percentile round-trip times, then the ratios service broker / bare broker.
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

// The round trips of one broker setup, gathered over several segments.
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

// The service broker with `pairs` worker threads and as many clients.
class ServiceBrokerSetup {
 public:
  explicit ServiceBrokerSetup(int pairs) {
    ServiceBusConfig config;
    config.frontend_bind = "tcp://127.0.0.1:0";
    config.backend_bind = "tcp://127.0.0.1:0";
    config.bind_all = false;
    auto broker = ServiceBusBroker::start_with_zmq(std::make_shared<zmq::context_t>(), config, nullptr);
    if (!broker) {
      fmt::print(stderr, "service broker: {}\n", broker.error().chain());
      std::exit(1);
    }
    broker_.emplace(std::move(*broker));
    for (int w = 0; w < pairs; ++w) {
      workers_.push_back(WorkerThread::spawn_service("bench", loopback(broker_->backend_endpoint()),
                                                     [](std::string_view in) { return std::string(in); }));
    }
    for (int c = 0; c < pairs; ++c) {
      auto client = ServiceClient::with_context_hwm(std::make_shared<zmq::context_t>(),
                                                    loopback(broker_->frontend_endpoint()), 4, 4);
      auto shared = std::make_shared<ServiceClient>(std::move(*client));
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

 private:
  std::optional<ServiceBusBroker> broker_;
  std::vector<WorkerThread> workers_;
};

// Linger 0, and the given marks unless they are the library's defaults (0).
void configure(void* socket, int hwm) {
  const int zero = 0;
  zmq_setsockopt(socket, ZMQ_LINGER, &zero, sizeof zero);
  if (hwm == 0) return;
  zmq_setsockopt(socket, ZMQ_SNDHWM, &hwm, sizeof hwm);
  zmq_setsockopt(socket, ZMQ_RCVHWM, &hwm, sizeof hwm);
}

std::string bound_endpoint(void* socket) {
  char buf[256];
  size_t len = sizeof buf;
  zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, buf, &len);
  return buf;
}

// REQ clients, a ROUTER-DEALER zmq_proxy and REP workers, each client and
// worker on a context of its own as in the service broker setup. With
// `hwm` 0 every socket keeps libzmq's default marks (1000).
class BareBrokerSetup {
 public:
  BareBrokerSetup(int pairs, int hwm) {
    ctx_ = zmq_ctx_new();
    frontend_ = zmq_socket(ctx_, ZMQ_ROUTER);
    backend_ = zmq_socket(ctx_, ZMQ_DEALER);
    control_ = zmq_socket(ctx_, ZMQ_PAIR);
    control_peer_ = zmq_socket(ctx_, ZMQ_PAIR);
    for (void* s : {frontend_, backend_}) configure(s, hwm);
    for (void* s : {control_, control_peer_}) configure(s, 0);
    zmq_bind(frontend_, "tcp://127.0.0.1:0");
    zmq_bind(backend_, "tcp://127.0.0.1:0");
    const std::string control_ep = fmt::format("inproc://bench-proxy-control-{}", hwm);
    zmq_bind(control_, control_ep.c_str());
    zmq_connect(control_peer_, control_ep.c_str());
    const std::string frontend_ep = bound_endpoint(frontend_);
    const std::string backend_ep = bound_endpoint(backend_);
    proxy_ = std::thread([this] { zmq_proxy_steerable(frontend_, backend_, nullptr, control_); });
    for (int w = 0; w < pairs; ++w) {
      workers_.emplace_back([this, backend_ep, hwm] {
        void* wctx = zmq_ctx_new();
        void* rep = zmq_socket(wctx, ZMQ_REP);
        configure(rep, hwm);
        zmq_connect(rep, backend_ep.c_str());
        while (!stop_.load(std::memory_order_relaxed)) {
          zmq_pollitem_t item{rep, 0, ZMQ_POLLIN, 0};
          if (zmq_poll(&item, 1, 500) <= 0) continue;
          zmq_msg_t msg;
          zmq_msg_init(&msg);
          zmq_msg_recv(&msg, rep, 0);
          zmq_msg_send(&msg, rep, 0);
        }
        zmq_close(rep);
        zmq_ctx_term(wctx);
      });
    }
    for (int c = 0; c < pairs; ++c) {
      auto req = std::make_shared<Req>();
      configure(req->socket, hwm);
      // libzmq's proxy can lose a reply at small marks; a relaxed REQ that
      // gives up after a second and asks again keeps the run going, and the
      // losses are counted and printed.
      const int one = 1;
      const int second = 1000;
      zmq_setsockopt(req->socket, ZMQ_REQ_RELAXED, &one, sizeof one);
      zmq_setsockopt(req->socket, ZMQ_REQ_CORRELATE, &one, sizeof one);
      zmq_setsockopt(req->socket, ZMQ_RCVTIMEO, &second, sizeof second);
      zmq_connect(req->socket, frontend_ep.c_str());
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
    zmq_send(control_peer_, "TERMINATE", 9, 0);
    proxy_.join();
    for (void* s : {frontend_, backend_, control_, control_peer_}) zmq_close(s);
    zmq_ctx_term(ctx_);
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

  void* ctx_;
  void* frontend_;
  void* backend_;
  void* control_;
  void* control_peer_;
  std::thread proxy_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

void print_row(const char* name, const Result& r) {
  fmt::print("  {:<16} {:>10.0f} calls/s   median {:>7.1f} us   p99 {:>7.1f} us\n", name, r.calls_per_sec, r.median_us,
             r.p99_us);
}

void print_ratios(const char* against, const Result& ours, const Result& bare) {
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
  std::vector<Caller>* callers[] = {&ours.callers, &bare.callers, &bare_marks.callers};
  Samples samples[3];
  for (auto* c : callers) warm_up(*c);
  const int per_segment = std::max(1, calls / segments);
  for (int s = 0; s < segments; ++s) {
    for (int k = 0; k < 3; ++k) {
      const int which = (s + k) % 3;
      run_segment(*callers[which], per_segment, samples[which]);
    }
  }
  const Result o = samples[0].result();
  const Result b = samples[1].result();
  const Result m = samples[2].result();
  fmt::print("{} ({} calls per client in {} alternating segments, 64-byte bodies)\n", setup, per_segment * segments,
             segments);
  print_row("service broker", o);
  print_row("bare zmq_proxy", b);
  print_row("bare, marks 4/4", m);
  for (const auto* b : {&bare, &bare_marks}) {
    if (b->lost > 0) fmt::print("  (a bare broker lost {} repl(ies); each was asked again after 1 s)\n", b->lost.load());
  }
  print_ratios("bare zmq_proxy (need calls/s >= 0.80, median <= 1.25)", o, b);
  print_ratios("bare at marks 4/4", o, m);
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
