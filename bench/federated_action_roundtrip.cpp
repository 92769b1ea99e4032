// Goal round trips (GOAL, N feedbacks, RESULT) across two federated action
// brokers, the client at broker b and the action server at broker a, against
// the same round trips through one broker, in one run, over loopback TCP.
//
//   federated_action_roundtrip [goals=5000] [feedbacks=10] [window=1] [rounds=3]
//
// `window` goals are kept in flight at once. Each round measures the single
// broker and the federated pair once; the best round of each is printed with
// the ratio.
#include <stdlib.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "action_bus/client.hpp"
#include "broker/bus_config.hpp"
#include "broker/handle/action_bus_handle.hpp"
#include "transports/endpoints.hpp"
#include "zmq_helpers/socket.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using korvane::zmq_helpers::Frames;
using korvane::zmq_helpers::view;
using korvane::broker::handle::ActionBusBroker;

constexpr const char* kAction = "/bench/federated";
constexpr int kHwm = 8;

struct Args {
  long goals = 5000;
  long feedbacks = 10;
  long window = 1;
  long rounds = 3;
};

void die(const std::string& what) {
  std::fprintf(stderr, "federated_action_roundtrip: %s\n", what.c_str());
  std::exit(1);
}

void set_int(zmq::socket_t& socket, int option, int value) {
  if (zmq_setsockopt(socket.handle(), option, &value, sizeof value) != 0) die(zmq_strerror(zmq_errno()));
}

Frames frames_of(std::initializer_list<std::string_view> parts) {
  Frames frames;
  for (std::string_view p : parts) frames.emplace_back(p.data(), p.size());
  return frames;
}

// An action server: answers every goal with `feedbacks` FEEDBACK and one RESULT.
class Worker {
 public:
  Worker(zmq::context_t& context, const std::string& backend, const std::string& identity, long feedbacks)
      : socket_(context, zmq::socket_type::dealer), feedbacks_(feedbacks) {
    socket_.set(zmq::sockopt::routing_id, identity);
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
        (void)korvane::zmq_helpers::send_multipart(socket_, heartbeat, ZMQ_DONTWAIT);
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

// One client and one worker, kept for every round.
class Rig {
 public:
  Rig(const std::shared_ptr<zmq::context_t>& context, const std::string& frontend,
      const std::shared_ptr<zmq::context_t>& worker_context, const std::string& backend, const std::string& worker,
      const Args& args)
      : worker_(*worker_context, backend, worker, args.feedbacks), args_(args) {
    auto client = korvane::action_bus::ActionClient::with_context_hwm(context, frontend, kHwm, kHwm);
    if (!client) die("client: " + client.error().to_string());
    client_ = std::move(*client);
    warm_up();
    drive(*client_, args, std::min(args.goals, 200L));
  }

  double measure() { return drive(*client_, args_, args_.goals); }

 private:
  // A goal waits for the broker's next tick until the worker (or, across
  // the federation, the route to it) is known; so goals are sent until one
  // comes back.
  void warm_up() {
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (!client_->submit_goal(kAction, "payload")) die("submit failed");
      for (;;) {
        auto msg = client_->recv_message(std::chrono::seconds(3));
        if (!msg) break;
        if (msg->kind == korvane::action_bus::ActionKind::Result) {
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

korvane::broker::ActionBusConfig loopback_config(const std::string& id) {
  korvane::broker::ActionBusConfig config;
  config.frontend_bind = "tcp://127.0.0.1:0";
  config.backend_bind = "tcp://127.0.0.1:0";
  config.bind_all = false;
  config.broker_id = id;
  return config;
}

ActionBusBroker start(const std::shared_ptr<zmq::context_t>& context, korvane::broker::ActionBusConfig config) {
  auto broker = ActionBusBroker::start_with_zmq(context, std::move(config), nullptr);
  if (!broker) die("broker: " + broker.error().chain());
  return std::move(*broker);
}

std::string temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args{arg(argc, argv, 1, 5000), arg(argc, argv, 2, 10), arg(argc, argv, 3, 1), arg(argc, argv, 4, 3)};
  auto single_context = std::make_shared<zmq::context_t>();
  auto a_context = std::make_shared<zmq::context_t>();
  auto b_context = std::make_shared<zmq::context_t>();

  ActionBusBroker single = start(single_context, loopback_config("single"));

  // b's backend also listens on IPC, so a can name it before b starts; b
  // then links to a's TCP backend, which goals and replies cross.
  const std::string b_ipc_dir = temp_dir();
  korvane::broker::ActionBusConfig a_config = loopback_config("a");
  a_config.peers.push_back(
      {korvane::transports::ipc_endpoint_in(b_ipc_dir, korvane::transports::kActionBackend), "b"});
  ActionBusBroker a = start(a_context, a_config);
  korvane::broker::ActionBusConfig b_config = loopback_config("b");
  b_config.bind_all = true;
  b_config.bind_opts = korvane::transports::BindAllOpts{b_ipc_dir, "bench-federated-b"};
  b_config.peers.push_back({a.backend_endpoint(), "a"});
  ActionBusBroker b = start(b_context, b_config);

  auto via_single = std::make_unique<Rig>(single_context, single.frontend_endpoint(), single_context,
                                          single.backend_endpoint(), "single-worker", args);
  auto via_federation =
      std::make_unique<Rig>(b_context, b.frontend_endpoint(), a_context, a.backend_endpoint(), "a-worker", args);
  double best_single = 0;
  double best_federated = 0;
  for (long round = 0; round < args.rounds; ++round) {
    const double single_rate = via_single->measure();
    const double federated_rate = via_federation->measure();
    std::printf("round %ld: one broker %.0f goals/s, federated pair %.0f goals/s (%.3f)\n", round + 1, single_rate,
                federated_rate, federated_rate / single_rate);
    best_single = std::max(best_single, single_rate);
    best_federated = std::max(best_federated, federated_rate);
  }
  std::printf("goals=%ld feedbacks=%ld window=%ld\n", args.goals, args.feedbacks, args.window);
  std::printf("one action broker:             %.0f goals/s\n", best_single);
  std::printf("two federated brokers (b->a):  %.0f goals/s\n", best_federated);
  std::printf("ratio:                         %.3f\n", best_federated / best_single);
  // Workers go before their brokers: a worker's send to a broker that is
  // gone would wait for it for ever.
  via_federation.reset();
  via_single.reset();
  for (ActionBusBroker* broker : {&b, &a, &single}) {
    if (auto stopped = broker->stop(); !stopped) die("stop: " + stopped.error().chain());
  }
  std::error_code ec;
  std::filesystem::remove_all(b_ipc_dir, ec);
  return 0;
}
