// Readiness against a whole broker: the clients of a node that found the
// broker by discovery read the console's live lists, over ZeroMQ and over
// WebSocket alike, and a broker without console never reads ready.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "broker/handle/broker.hpp"
#include "runtime/control_plane.hpp"
#include "runtime/node.hpp"
#include "runtime/readiness.hpp"
#include "support/loopback_broker.hpp"

namespace korvane::runtime::console_ready {
namespace {

using namespace std::chrono_literals;
using korvane::test::eventually;

broker::handle::KorvaneBroker start_broker(bool console) {
  auto config = korvane::test::loopback_broker_config();
  config.console.console_enabled = console;
  return korvane::test::start_quiet_broker(std::move(config));
}

std::string api_url(const broker::handle::KorvaneBroker& broker) {
  return "http://127.0.0.1:" + std::to_string(broker.api_address().port());
}

// A node that knows only the broker's API URL and takes the rest (the bus
// endpoints, the console URL) from the discovery document.
Node discovered_node(const std::string& name, const std::string& transport, const std::string& url) {
  NodeOptions options = transport == "ws" ? NodeOptions::ws_at(url) : NodeOptions::empty_endpoints("127.0.0.1");
  if (transport != "ws") options.api_url = url;
  auto node = Node::with_options(name, std::move(options));
  if (!node) {
    ADD_FAILURE() << "node: " << node.error().to_string();
    std::abort();
  }
  EXPECT_TRUE(node->wait_for_broker(20s));
  node->pull_options();
  return std::move(*node);
}

// Runs a node's executor on a thread of its own until destroyed.
class Spinner {
 public:
  explicit Spinner(Node& node) : running_(*node.shutdown_handle()), executor_(*node.ensure_executor()) {
    thread_ = std::thread([executor = executor_] { (void)executor.spin(); });
  }
  ~Spinner() {
    running_->request_stop();  // kept for the spin even if it has not begun
    thread_.join();
  }

 private:
  std::shared_ptr<RunFlag> running_;
  ExecutorHandle executor_;
  std::thread thread_;
};

std::string serve_goal(std::string_view goal, const ActionGoalContext&) { return "done " + std::string(goal); }

// Registrations that find no control plane (all of them without console,
// and those of a WebSocket node, which go to the default local port) give up
// soon instead of after their 2 s each.
class ShortControlPlaneWait {
 public:
  ShortControlPlaneWait() : previous_(control_plane::set_timing({300ms, 10s})) {}
  ~ShortControlPlaneWait() { control_plane::set_timing(previous_); }

 private:
  control_plane::Timing previous_;
};

class ReadinessBrokerTest : public testing::TestWithParam<const char*> {
  ShortControlPlaneWait short_wait_;
};

// The whole life of a server as its clients see it: not ready before it
// exists, ready while its worker lives (by either spelling of the name),
// not ready again once the worker has said goodbye.
TEST_P(ReadinessBrokerTest, ClientsReadTheirServerReadyExactlyWhileItsWorkerLives) {
  auto broker = start_broker(true);
  const std::string url = api_url(broker);
  std::optional<std::string> base;
  {
    Node client_node = discovered_node("ready_client", GetParam(), url);
    auto client = client_node.create_client_raw("/ready/svc");
    auto actions = client_node.create_action_client_raw("/ready/act");
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    ASSERT_TRUE(actions.has_value()) << actions.error().to_string();
    // The clients keep the console URL the discovery document named.
    ASSERT_EQ(client->console_url(), url);
    ASSERT_EQ(actions->console_url(), url);
    base = client->console_url();

    EXPECT_FALSE(is_ready(base, ReadyKind::Services, "/ready/svc"));
    EXPECT_FALSE(is_ready(base, ReadyKind::Actions, "/ready/act"));
    EXPECT_FALSE(wait_until_ready(base, ReadyKind::Services, "/ready/svc", 200ms));

    Node server = discovered_node("ready_server", "tcp", url);
    auto service = server.create_service_raw_inner(
        "/ready/svc", make_service_handler([](std::string_view in) { return "ok " + std::string(in); }));
    auto action =
        server.create_action_server_raw_live_with_qos_inner("/ready/act", make_live_action_handler(serve_goal));
    ASSERT_TRUE(service.has_value()) << service.error().to_string();
    ASSERT_TRUE(action.has_value()) << action.error().to_string();
    Spinner spin(server);
    // A wait that starts before the worker is known ends once it is.
    EXPECT_TRUE(wait_until_ready(base, ReadyKind::Services, "/ready/svc", 30s));
    EXPECT_TRUE(wait_until_ready(actions->console_url(), ReadyKind::Actions, "/ready/act", 30s));
    EXPECT_TRUE(is_ready(base, ReadyKind::Services, "ready/svc"));
    EXPECT_TRUE(is_ready(base, ReadyKind::Actions, "ready/act"));
    EXPECT_EQ(fetch_workers(base, ReadyKind::Services, "/ready/svc"), 1u);
    // Ready means served: a call now finds the worker.
    EXPECT_EQ(client->call("x", 10s), std::string("ok x"));
    // Each kind reads its own list.
    EXPECT_FALSE(is_ready(base, ReadyKind::Actions, "/ready/svc"));
    EXPECT_FALSE(is_ready(base, ReadyKind::Services, "/ready/act"));

    ASSERT_TRUE(server.destroy_service(*service).has_value());
    ASSERT_TRUE(server.destroy_action_server(*action).has_value());
    EXPECT_TRUE(eventually([&] { return !is_ready(base, ReadyKind::Services, "/ready/svc"); }, 30s));
    EXPECT_TRUE(eventually([&] { return !is_ready(base, ReadyKind::Actions, "/ready/act"); }, 30s));
    // The entry stays listed with no worker.
    EXPECT_EQ(fetch_workers(base, ReadyKind::Services, "/ready/svc"), 0u);
  }
  ASSERT_TRUE(broker.stop().has_value());
  // A broker gone answers not ready, and the wait keeps to its time-out.
  EXPECT_FALSE(is_ready(base, ReadyKind::Services, "/ready/svc"));
  EXPECT_FALSE(wait_until_ready(base, ReadyKind::Actions, "/ready/act", 200ms));
}

INSTANTIATE_TEST_SUITE_P(ClientTransports, ReadinessBrokerTest, testing::Values("tcp", "ws"),
                         [](const auto& info) { return std::string(info.param); });

struct ConsoleUrlRow {
  const char* name;
  NodeOptions options;
  std::optional<std::string> want;
};

NodeOptions with_api_url(NodeOptions options, std::string url) {
  options.api_url = std::move(url);
  return options;
}

// What a node hands its clients as the API base for their checks; none
// means the checks ask the default local address.
TEST(ReadinessConsoleUrlTest, ANodeHandsItsClientsTheApiUrlOrAWebSocketNodesRpcUrl) {
  const ConsoleUrlRow rows[] = {
      {"no url", NodeOptions::inproc_at("nowhere"), std::nullopt},
      {"api url trimmed", with_api_url(NodeOptions::inproc_at("nowhere"), " http://h:1/ \t"), "http://h:1/"},
      {"blank api url", with_api_url(NodeOptions::inproc_at("nowhere"), "  "), std::nullopt},
      {"websocket url as given", NodeOptions::ws_at(" http://127.0.0.1:1 "), " http://127.0.0.1:1 "},
      {"api url before the websocket url", with_api_url(NodeOptions::ws_at("http://127.0.0.1:1"), "http://h:2"),
       "http://h:2"},
      {"blank api url falls back to the websocket url",
       with_api_url(NodeOptions::ws_at("http://127.0.0.1:1"), " "), "http://127.0.0.1:1"},
      {"blank websocket url", NodeOptions::ws_at(" "), std::nullopt},
  };
  for (const ConsoleUrlRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto node = Node::with_options("url", row.options);
    ASSERT_TRUE(node.has_value()) << node.error().to_string();
    EXPECT_EQ(node->console_url_opt(), row.want);
  }
}

TEST(ReadinessWithoutConsoleTest, ABrokerWithoutConsoleNeverReadsReadyEvenWithALiveWorker) {
  ShortControlPlaneWait short_wait;
  auto broker = start_broker(false);
  const std::string url = api_url(broker);
  Node server = discovered_node("plain_server", "tcp", url);
  ASSERT_TRUE(server.create_service_raw_inner("/plain/svc", make_service_handler([](auto) { return std::string("ok"); }))
                  .has_value());
  ASSERT_TRUE(server.create_action_server_raw_live_with_qos_inner("/plain/act", make_live_action_handler(serve_goal))
                  .has_value());
  Spinner spin(server);
  Node client_node = discovered_node("plain_client", "tcp", url);
  auto client = client_node.create_client_raw("/plain/svc");
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  ASSERT_EQ(client->call("", 10s), std::string("ok"));  // the worker is live

  const std::optional<std::string> base = url;
  EXPECT_FALSE(is_ready(base, ReadyKind::Services, "/plain/svc"));
  EXPECT_FALSE(is_ready(base, ReadyKind::Actions, "/plain/act"));
  EXPECT_FALSE(wait_until_ready(base, ReadyKind::Services, "/plain/svc", 300ms));
}

}  // namespace
}  // namespace korvane::runtime::console_ready
