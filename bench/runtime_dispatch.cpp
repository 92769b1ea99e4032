// The executor's dispatch against bare counterparts, in the same run over
// TCP loopback:
//   - messages per second reaching a subscription callback of a
//     single-threaded executor, against a bare SUB socket reading the same
//     kind of stream through the same message bus;
//   - service calls per second and median round trip with the handler on a
//     multi-threaded executor, against the service worker thread.
// Each pair runs --repeat times and the median of the paired ratios is shown.
//
//   runtime_dispatch [messages] [calls] [repeat]
//   defaults: 200000 messages of 64 bytes, 5000 calls, 3 repeats
#include <fmt/format.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include "bench_support.hpp"
#include "broker/bus_config.hpp"
#include "broker/handle/bus_handles.hpp"
#include "broker/handle/service_bus_handle.hpp"
#include "message_bus/publisher.hpp"
#include "runtime/executor.hpp"
#include "service_bus/client.hpp"
#include "service_bus/worker_thread.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace korvane;

// Used for the message bus, the flooding publisher and both subscribers, so the two message runs
// queue under the same limits.
constexpr int kHwm = 1000;
const std::string kBody(64, 'x');

using bench::die;
using bench::loopback;

// Takes a copy, so sorting leaves the caller's order alone. An even count yields the upper of the
// two middle values: of 4 it picks index 2, the third smallest. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---------------------------------------------------------------------------
// Messages

class MessageBus {
 public:
  MessageBus() : context_(std::make_shared<zmq::context_t>()) {
    broker_.emplace(bench::or_die(broker::handle::bus_handles::MessageBusBroker::start_with_zmq(
                                      context_, bench::message_loopback_config(kHwm), nullptr),
                                  "message bus"));
  }
  ~MessageBus() { (void)broker_->stop(); }
  std::string xsub() const { return loopback(broker_->xsub_endpoint()); }
  std::string xpub() const { return loopback(broker_->xpub_endpoint()); }

 private:
  // Declared before broker_, so this reference to the context is released after the broker object
  // is destroyed.
  std::shared_ptr<zmq::context_t> context_;
  std::optional<broker::handle::bus_handles::MessageBusBroker> broker_;
};

// Publishes without pause until `done`; a full pipe drops, as PUB does.
std::thread flood(const std::string& xsub, const std::atomic<bool>& done) {
  // The address is copied into the thread, but `done` is held by reference: the caller has to keep
  // the flag alive until it has joined the thread.
  return std::thread([xsub, &done] {
    auto publisher = message_bus::Publisher::with_zmq_hwm(std::make_shared<zmq::context_t>(), xsub, kHwm, kHwm);
    if (!publisher) die("publisher: " + publisher.error().to_string());
    std::uint64_t n = 0;
    // Relaxed order is enough, as the flag carries no other data; the caller's join does the
    // synchronising.
    while (!done.load(std::memory_order_relaxed)) {
      auto r = publisher->publish("/bench", kBody);
      // n counts failures, not messages: it advances only when publish returns an error, so the
      // first error is printed and later ones stay quiet.
      if (!r && n++ == 0) fmt::print(stderr, "publish: {}\n", r.error().to_string());
    }
  });
}

// Rate from the first to the last of `count` received messages.
struct Counter {
  // Needs to be at least 2, since a single message spans no time to divide by.
  std::uint64_t count;
  std::uint64_t seen = 0;
  Clock::time_point first{}, last{};

  // Returns true from the count-th message onwards. Messages noted after that still move both
  // `seen` and `last`, so the rate stays consistent if a few more arrive before the reader stops.
  bool note() {
    const auto now = Clock::now();
    if (seen++ == 0) first = now;
    last = now;
    return seen >= count;
  }
  // n messages enclose n - 1 intervals: 200000 messages whose first and last lie 0.1 s apart give
  // 199999 / 0.1 = 1999990 per second. Connection time before the first message is left out.
  double rate() const { return static_cast<double>(seen - 1) / std::chrono::duration<double>(last - first).count(); }
};

// Subscribes before the flood starts. Messages published before the subscription takes effect are
// missed, which does no harm because the counter starts at the first one received.
double bare_subscriber(const MessageBus& bus, std::uint64_t count) {
  zmq::context_t context;
  zmq::socket_t sub(context, zmq::socket_type::sub);
  sub.set(zmq::sockopt::linger, 0);
  sub.set(zmq::sockopt::rcvhwm, kHwm);
  sub.set(zmq::sockopt::subscribe, "/bench");
  sub.connect(bus.xpub());
  std::atomic<bool> done{false};
  auto publisher = flood(bus.xsub(), done);
  Counter counter{count};
  for (;;) {
    // Each message comes as a topic frame and a payload frame; both have to be read before
    // counting, or one message would count twice.
    zmq::message_t topic, payload;
    (void)sub.recv(topic);
    (void)sub.recv(payload);
    if (counter.note()) break;
  }
  // Has to come before the join, as the publishing thread loops until it sees the flag.
  done = true;
  publisher.join();
  return counter.rate();
}

double executor_subscriber(const MessageBus& bus, std::uint64_t count) {
  auto ex = *runtime::SingleThreadedExecutor::create();
  Counter counter{count};
  // Fetched ahead of the subscription so that the callback can ask for the stop through this
  // handle, without locking the executor from inside its own dispatch.
  auto running = ex.lock().value()->running();
  {
    auto g = *ex.lock();
    (void)g->set_stream_hwm(kHwm, kHwm);
    if (auto r = g->connect_subscriber(bus.xpub()); !r) die("connect: " + r.error().to_string());
    (void)g->subscribe("/bench", runtime::make_topic_callback([&](std::string_view) {
      // `counter` and `running` are captured by reference; both are locals that outlive the spin
      // below.
      if (counter.note()) running->request_stop();
    }), runtime::CallbackGroup(runtime::CallbackGroupType::MutuallyExclusive));
  }
  std::atomic<bool> done{false};
  auto publisher = flood(bus.xsub(), done);
  // Blocks until the callback has seen enough messages and requests the stop, so the flood has to
  // be running already.
  if (auto r = ex.spin(); !r) die("spin: " + r.error().to_string());
  done = true;
  publisher.join();
  (void)ex.stop();
  return counter.rate();
}

// ---------------------------------------------------------------------------
// Service calls

struct CallStats {
  double calls_per_sec = 0;
  double median_us = 0;
};

class ServiceBus {
 public:
  ServiceBus() {
    broker_.emplace(bench::or_die(broker::handle::ServiceBusBroker::start_with_zmq(
                                      std::make_shared<zmq::context_t>(), bench::service_loopback_config(), nullptr),
                                  "service bus"));
  }
  ~ServiceBus() { (void)broker_->stop(); }
  std::string frontend() const { return loopback(broker_->frontend_endpoint()); }
  std::string backend() const { return loopback(broker_->backend_endpoint()); }

 private:
  std::optional<broker::handle::ServiceBusBroker> broker_;
};

// Interleaves batches of calls to the two services through one client, so
// that both see the same machine load; returns {worker thread, executor}.
std::pair<CallStats, CallStats> interleaved_calls(const ServiceBus& bus, const std::string& wt_service,
                                                  const std::string& ex_service, int count) {
  // One client makes one blocking call at a time, so calls per second here reflects latency rather
  // than parallel capacity.
  auto client = service_bus::ServiceClient::with_context_hwm(std::make_shared<zmq::context_t>(), bus.frontend(), 4, 4);
  if (!client) die("client: " + client.error().to_string());
  // The workers may still be on their way to the broker.
  for (const auto& service : {wt_service, ex_service}) {
    // Up to 200 tries per service, leaving at the first reply. These calls are not timed, so
    // start-up delay stays out of the figures.
    for (int i = 0; i < 200; ++i) {
      if (client->call(service, kBody, std::nullopt, std::chrono::seconds(2))) break;
    }
  }
  constexpr int kBatch = 100;
  std::vector<double> rtts[2];
  double seconds[2] = {0, 0};
  // The count is rounded up to whole batches: 5000 gives 50 batches per side, 250 gives 300 calls.
  // It has to be positive, or there is nothing to take a median of.
  for (int done = 0; done < count; done += kBatch) {
    for (int side = 0; side < 2; ++side) {
      const std::string& service = side == 0 ? wt_service : ex_service;
      const auto began = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        const auto t0 = Clock::now();
        if (!client->call(service, kBody, std::nullopt, std::chrono::seconds(5))) die("call failed");
        rtts[side].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      seconds[side] += std::chrono::duration<double>(Clock::now() - began).count();
    }
  }
  const auto stats = [&](int side) {
    // The rate divides by the summed batch times of this side alone: 5000 calls in 0.5 s make
    // 10000 per second.
    return CallStats{static_cast<double>(rtts[side].size()) / seconds[side], median(rtts[side])};
  };
  return {stats(0), stats(1)};
}

std::pair<CallStats, CallStats> service_calls(const ServiceBus& bus, int count, int round) {
  const std::string wt_service = fmt::format("bench-wt-{}", round);
  const std::string ex_service = fmt::format("bench-ex-{}", round);
  // Both services echo the request, so the pair differs in how the handler is run and not in its
  // work.
  auto worker = service_bus::WorkerThread::spawn_service(wt_service, bus.backend(),
                                                         [](std::string_view in) { return std::string(in); });
  auto ex = *runtime::MultiThreadedExecutor::create(2);
  auto id = ex.register_service(
      ex_service, runtime::make_service_handler([](std::string_view in) { return std::string(in); }),
      runtime::CallbackGroup(runtime::CallbackGroupType::MutuallyExclusive), bus.backend());
  if (!id) die("register: " + id.error().to_string());
  if (auto r = ex.start(); !r) die("start: " + r.error().to_string());
  auto stats = interleaved_calls(bus, wt_service, ex_service, count);
  (void)ex.stop();
  // stop() is called on an rvalue, so the worker is not to be used afterwards. Both services end
  // here while the caller's bus is still up.
  std::move(worker).stop();
  return stats;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t messages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const int call_count = argc > 2 ? std::atoi(argv[2]) : 5000;
  // At least one round, since the medians at the end need a value.
  const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

  std::vector<double> msg_ratios, rate_ratios, rtt_ratios;
  for (int r = 0; r < repeat; ++r) {
    // Each round gets new brokers, and both sides of a pair share the same one.
    MessageBus mbus;
    const double bare = bare_subscriber(mbus, messages);
    const double exec = executor_subscriber(mbus, messages);
    msg_ratios.push_back(exec / bare);
    fmt::print("messages  bare SUB {:>10.0f}/s  executor callback {:>10.0f}/s  ratio {:.2f}\n", bare, exec,
               exec / bare);

    ServiceBus sbus;
    const auto [wt, ex] = service_calls(sbus, call_count, r);
    // Both ratios put the executor on top, so above 1 is better for the rate but worse for the
    // round trip.
    rate_ratios.push_back(ex.calls_per_sec / wt.calls_per_sec);
    rtt_ratios.push_back(ex.median_us / wt.median_us);
    fmt::print("calls     worker thread {:>8.0f}/s median {:>6.1f}us  executor {:>8.0f}/s median {:>6.1f}us\n",
               wt.calls_per_sec, wt.median_us, ex.calls_per_sec, ex.median_us);
  }
  fmt::print("median ratios: messages {:.2f} (need >= 0.8), calls/s {:.2f} (need >= 0.8), median rtt {:.2f} "
             "(need <= 1.25)\n",
             median(msg_ratios), median(rate_ratios), median(rtt_ratios));
  // The targets are only printed; a missed one does not change the exit status.
  return 0;
}
