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
#include "bench_support.hpp"
#include "broker/bus_config.hpp"
#include "broker/handle/action_bus_handle.hpp"
#include "transports/endpoints.hpp"
#include "zmq_helpers/socket.hpp"

namespace {

using korvane::bench::ActionArgs;
using korvane::bench::ActionRig;
using korvane::bench::die;
using korvane::broker::handle::ActionBusBroker;

constexpr const char* kAction = "/bench/federated";

korvane::broker::ActionBusConfig loopback_config(const std::string& id) {
  korvane::broker::ActionBusConfig config = korvane::bench::action_loopback_config();
  config.broker_id = id;
  return config;
}

ActionBusBroker start(const std::shared_ptr<zmq::context_t>& context, korvane::broker::ActionBusConfig config) {
  return korvane::bench::or_die(ActionBusBroker::start_with_zmq(context, std::move(config), nullptr), "broker");
}

std::string temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  korvane::bench::die_prefix = "federated_action_roundtrip: ";
  const ActionArgs args = korvane::bench::parse_action_args(argc, argv);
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

  auto via_single = std::make_unique<ActionRig>(single_context, single.frontend_endpoint(), single_context,
                                                single.backend_endpoint(), kAction, "single-worker", ZMQ_DONTWAIT,
                                                args);
  auto via_federation = std::make_unique<ActionRig>(b_context, b.frontend_endpoint(), a_context, a.backend_endpoint(),
                                                    kAction, "a-worker", ZMQ_DONTWAIT, args);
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
