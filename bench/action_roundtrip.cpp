// Goal round trips (GOAL, N feedbacks, RESULT) through the action broker and
// through a bare ROUTER-ROUTER relay that moves the same frames between the
// same client and worker, in one run, over loopback TCP.
//
//   action_roundtrip [goals=5000] [feedbacks=10] [window=1] [rounds=3]
//
// `window` goals are kept in flight at once. Each round measures the relay
// and the broker once; the best round of each is printed with the ratio.
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "action_bus/client.hpp"
#include "bench_support.hpp"
#include "broker/bus_config.hpp"
#include "broker/handle/action_bus_handle.hpp"
#include "zmq_helpers/socket.hpp"

namespace {

using korvane::bench::ActionArgs;
using korvane::bench::ActionRig;
using korvane::bench::die;
using korvane::bench::kActionHwm;
using korvane::bench::set_int;
using korvane::zmq_helpers::Frames;
using korvane::zmq_helpers::view;

constexpr const char* kAction = "/bench/roundtrip";

// The options the action broker gives its ROUTER sockets.
void router_options(zmq::socket_t& socket) {
  set_int(socket, ZMQ_LINGER, 0);
  set_int(socket, ZMQ_SNDHWM, kActionHwm);
  set_int(socket, ZMQ_RCVHWM, kActionHwm);
  set_int(socket, ZMQ_IMMEDIATE, 1);
  set_int(socket, ZMQ_ROUTER_MANDATORY, 1);
  set_int(socket, ZMQ_SNDTIMEO, 100);
}

std::string bound(zmq::socket_t& socket) {
  std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
  return endpoint;
}

// A bare relay: client frames go to the one worker that said READY, the
// worker's replies go to the client they name. No tables, no checks.
class Relay {
 public:
  explicit Relay(zmq::context_t& context)
      : frontend_(context, zmq::socket_type::router), backend_(context, zmq::socket_type::router) {
    router_options(frontend_);
    router_options(backend_);
    frontend_.bind("tcp://127.0.0.1:0");
    backend_.bind("tcp://127.0.0.1:0");
    frontend_endpoint_ = bound(frontend_);
    backend_endpoint_ = bound(backend_);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_.store(true);
    thread_.join();
  }
  const std::string& frontend() const { return frontend_endpoint_; }
  const std::string& backend() const { return backend_endpoint_; }

 private:
  void run() {
    std::string worker;
    zmq_pollitem_t items[2] = {{frontend_.handle(), 0, ZMQ_POLLIN, 0}, {backend_.handle(), 0, ZMQ_POLLIN, 0}};
    while (!stop_.load(std::memory_order_acquire)) {
      if (zmq_poll(items, 2, 200) < 0) continue;
      if (items[0].revents & ZMQ_POLLIN) {
        auto frames = korvane::zmq_helpers::recv_multipart(frontend_, ZMQ_DONTWAIT);
        if (frames && !worker.empty()) {
          Frames out;
          out.reserve(frames->size() + 1);
          out.emplace_back(worker.data(), worker.size());
          for (auto& f : *frames) out.push_back(std::move(f));
          (void)korvane::zmq_helpers::send_multipart(backend_, out);
        }
      }
      if (items[1].revents & ZMQ_POLLIN) {
        auto frames = korvane::zmq_helpers::recv_multipart(backend_, ZMQ_DONTWAIT);
        if (!frames) continue;
        if (frames->size() == 3) {
          worker = std::string(view((*frames)[0]));
        } else if (frames->size() == 6) {
          Frames out;
          for (std::size_t i = 1; i < frames->size(); ++i) out.push_back(std::move((*frames)[i]));
          (void)korvane::zmq_helpers::send_multipart(frontend_, out);
        }
      }
    }
  }

  zmq::socket_t frontend_;
  zmq::socket_t backend_;
  std::string frontend_endpoint_;
  std::string backend_endpoint_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  korvane::bench::die_prefix = "action_roundtrip: ";
  const ActionArgs args = korvane::bench::parse_action_args(argc, argv);
  auto context = std::make_shared<zmq::context_t>();

  auto broker = korvane::bench::or_die(korvane::broker::handle::ActionBusBroker::start_with_zmq(
                                           context, korvane::bench::action_loopback_config(), nullptr),
                                       "broker");

  Relay relay(*context);
  ActionRig via_relay(context, relay.frontend(), context, relay.backend(), kAction, "bench-worker", 0, args);
  ActionRig via_broker(context, broker.frontend_endpoint(), context, broker.backend_endpoint(), kAction,
                       "bench-worker", 0, args);
  double best_relay = 0;
  double best_broker = 0;
  for (long round = 0; round < args.rounds; ++round) {
    const double relay_rate = via_relay.measure();
    const double broker_rate = via_broker.measure();
    std::printf("round %ld: relay %.0f goals/s, broker %.0f goals/s (%.3f)\n", round + 1, relay_rate, broker_rate,
                broker_rate / relay_rate);
    best_relay = std::max(best_relay, relay_rate);
    best_broker = std::max(best_broker, broker_rate);
  }
  std::printf("goals=%ld feedbacks=%ld window=%ld\n", args.goals, args.feedbacks, args.window);
  std::printf("bare ROUTER-ROUTER relay: %.0f goals/s\n", best_relay);
  std::printf("action broker:            %.0f goals/s\n", best_broker);
  std::printf("ratio:                    %.3f\n", best_broker / best_relay);
  if (auto stopped = broker.stop(); !stopped) die("stop: " + stopped.error().chain());
  return 0;
}
