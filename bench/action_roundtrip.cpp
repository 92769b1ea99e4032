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
#include "broker/bus_config.hpp"
#include "broker/handle/action_bus_handle.hpp"
#include "zmq_helpers/socket.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using korvane::zmq_helpers::Frames;
using korvane::zmq_helpers::view;

constexpr const char* kAction = "/bench/roundtrip";
constexpr int kHwm = 8;

struct Args {
  long goals = 5000;
  long feedbacks = 10;
  long window = 1;
  long rounds = 3;
};

void die(const std::string& what) {
  std::fprintf(stderr, "action_roundtrip: %s\n", what.c_str());
  std::exit(1);
}

void set_int(zmq::socket_t& socket, int option, int value) {
  if (zmq_setsockopt(socket.handle(), option, &value, sizeof value) != 0) die(zmq_strerror(zmq_errno()));
}

// The options the action broker gives its ROUTER sockets.
void router_options(zmq::socket_t& socket) {
  set_int(socket, ZMQ_LINGER, 0);
  set_int(socket, ZMQ_SNDHWM, kHwm);
  set_int(socket, ZMQ_RCVHWM, kHwm);
  set_int(socket, ZMQ_IMMEDIATE, 1);
  set_int(socket, ZMQ_ROUTER_MANDATORY, 1);
  set_int(socket, ZMQ_SNDTIMEO, 100);
}

std::string bound(zmq::socket_t& socket) {
  std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
  return endpoint;
}

Frames frames_of(std::initializer_list<std::string_view> parts) {
  Frames frames;
  for (std::string_view p : parts) frames.emplace_back(p.data(), p.size());
  return frames;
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

// An action server: answers every goal with `feedbacks` FEEDBACK and one RESULT.
class Worker {
 public:
  Worker(zmq::context_t& context, const std::string& backend, long feedbacks)
      : socket_(context, zmq::socket_type::dealer), feedbacks_(feedbacks) {
    socket_.set(zmq::sockopt::routing_id, "bench-worker");
    set_int(socket_, ZMQ_LINGER, 0);
    set_int(socket_, ZMQ_SNDHWM, kHwm);
    set_int(socket_, ZMQ_RCVHWM, kHwm);
    set_int(socket_, ZMQ_IMMEDIATE, 1);
    socket_.connect(backend);
    thread_ = std::thread([this] { run(); });
  }
  ~Worker() {
    stop_.store(true);
    thread_.join();
  }

 private:
  void run() {
    auto ready = frames_of({"READY", kAction});
    (void)korvane::zmq_helpers::send_multipart(socket_, ready);
    zmq_pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
    auto next_heartbeat = Clock::now();
    while (!stop_.load(std::memory_order_acquire)) {
      // The broker forgets a worker silent for 7.5 s.
      if (Clock::now() >= next_heartbeat) {
        auto heartbeat = frames_of({"HEARTBEAT", kAction});
        (void)korvane::zmq_helpers::send_multipart(socket_, heartbeat);
        next_heartbeat = Clock::now() + std::chrono::seconds(1);
      }
      if (zmq_poll(&item, 1, 200) <= 0) continue;
      auto goal = korvane::zmq_helpers::recv_multipart(socket_, ZMQ_DONTWAIT);
      if (!goal || goal->size() != 5 || view((*goal)[3]) != "GOAL") continue;
      const std::string client(view((*goal)[0]));
      const std::string goal_id(view((*goal)[2]));
      for (long i = 0; i <= feedbacks_; ++i) {
        const bool last = i == feedbacks_;
        auto reply = frames_of({client, kAction, goal_id, last ? "RESULT" : "FEEDBACK", last ? "done" : "progress"});
        if (!korvane::zmq_helpers::send_multipart(socket_, reply)) die("worker send failed");
      }
    }
  }

  zmq::socket_t socket_;
  long feedbacks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs `goals` round trips with `window` in flight; returns goals per second.
double drive(korvane::action_bus::ActionClient& client, const Args& args, long goals) {
  const long replies_per_goal = args.feedbacks + 1;
  long sent = 0;
  long results = 0;
  const auto start = Clock::now();
  while (sent < std::min(args.window, goals)) {
    if (!client.submit_goal(kAction, "payload")) die("submit failed");
    ++sent;
  }
  long replies = 0;
  while (results < goals) {
    auto msg = client.recv_message(std::chrono::seconds(10));
    if (!msg) die("no reply within 10s: " + msg.error().to_string());
    ++replies;
    if (msg->kind != korvane::action_bus::ActionKind::Result) continue;
    if (msg->body != "done") die("unexpected result body: " + msg->body);
    ++results;
    if (sent < goals) {
      if (!client.submit_goal(kAction, "payload")) die("submit failed");
      ++sent;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (replies != goals * replies_per_goal) die("lost or extra replies");
  return static_cast<double>(goals) / seconds;
}

// One client and one worker on a relay or broker, kept for every round.
class Rig {
 public:
  Rig(const std::shared_ptr<zmq::context_t>& context, const std::string& frontend, const std::string& backend,
      const Args& args)
      : worker_(*context, backend, args.feedbacks), args_(args) {
    auto client = korvane::action_bus::ActionClient::with_context_hwm(context, frontend, kHwm, kHwm);
    if (!client) die("client: " + client.error().to_string());
    client_ = std::move(*client);
    warm_up();
    drive(*client_, args, std::min(args.goals, 200L));
  }

  double measure() { return drive(*client_, args_, args_.goals); }

 private:
  // Until the middle knows the worker a goal waits (broker: for its next
  // tick) or is dropped (relay); so goals are sent until one comes back.
  void warm_up() {
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (!client_->submit_goal(kAction, "payload")) die("submit failed");
      for (;;) {
        auto msg = client_->recv_message(std::chrono::seconds(3));
        if (!msg) break;
        if (msg->kind == korvane::action_bus::ActionKind::Result) {
          // A goal sent in an earlier attempt may still come back.
          while (client_->recv_message(std::chrono::milliseconds(100))) {
          }
          return;
        }
      }
    }
    die("the worker never answered");
  }

  Worker worker_;
  Args args_;
  std::unique_ptr<korvane::action_bus::ActionClient> client_;
};

long arg(int argc, char** argv, int i, long fallback) {
  if (argc <= i) return fallback;
  const long v = std::strtol(argv[i], nullptr, 10);
  if (v <= 0) die(std::string("bad argument: ") + argv[i]);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args{arg(argc, argv, 1, 5000), arg(argc, argv, 2, 10), arg(argc, argv, 3, 1), arg(argc, argv, 4, 3)};
  auto context = std::make_shared<zmq::context_t>();

  korvane::broker::ActionBusConfig config;
  config.frontend_bind = "tcp://127.0.0.1:0";
  config.backend_bind = "tcp://127.0.0.1:0";
  config.bind_all = false;
  auto broker = korvane::broker::handle::ActionBusBroker::start_with_zmq(context, config, nullptr);
  if (!broker) die("broker: " + broker.error().chain());

  Relay relay(*context);
  Rig via_relay(context, relay.frontend(), relay.backend(), args);
  Rig via_broker(context, broker->frontend_endpoint(), broker->backend_endpoint(), args);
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
  if (auto stopped = broker->stop(); !stopped) die("stop: " + stopped.error().chain());
  return 0;
}
