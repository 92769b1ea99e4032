// Workers that find their broker again after it restarted on the same
// address, with no session to tell them: each worker socket notices its new
// connection and says "READY" again by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "action_bus/client.hpp"
#include "runtime/executor.hpp"
#include "service_bus/client.hpp"
#include "support/action_bus_fixture.hpp"
#include "support/callback_groups.hpp"
#include "support/raw_peer.hpp"
#include "support/service_bus_fixture.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using action_bus::ActionKind;
using action_bus::ActionMessage;
using test_support::ActionBusFixture;
using test_support::ActionBusOptions;
using test_support::RawFrames;
using test_support::RawPeer;
using test_support::ServiceBusFixture;
using test_support::ServiceBusOptions;
using test_support::TempDir;

using test_support::exclusive;

ExecutorHandle make(std::size_t threads) {
  auto context = std::make_shared<zmq::context_t>();
  return threads ? *MultiThreadedExecutor::with_context(context, threads)
                 : *SingleThreadedExecutor::with_context(context);
}

// Runs the executor's rounds the way the row says, until stopped.
class ReconnectRounds {
 public:
  ReconnectRounds(ExecutorHandle executor, bool background) : executor_(std::move(executor)) {
    if (background) {
      EXPECT_TRUE(executor_.start());
    } else {
      spinner_ = std::thread([this] { EXPECT_TRUE(executor_.spin()); });
    }
  }
  ~ReconnectRounds() { stop(); }
  void stop() {
    EXPECT_TRUE(executor_.stop());
    if (spinner_.joinable()) spinner_.join();
  }

 private:
  ExecutorHandle executor_;
  std::thread spinner_;
};

bool echoes(const ServiceBusFixture& bus, const std::string& service, const std::string& text) {
  auto client = service_bus::ServiceClient::with_context_hwm(bus.context(), bus.frontend("ipc"), 4, 4);
  if (!client) return false;
  auto answer = client->call(service, text, std::nullopt, 5s);
  EXPECT_TRUE(answer.has_value()) << answer.error().to_string();
  return answer.value_or("") == "re:" + text;
}

bool serves_goal(const ActionBusFixture& bus, const std::string& action, const std::string& goal_id) {
  auto client = bus.client("ipc");
  if (!client || client->submit_goal(action, "go", goal_id).value_or("") != goal_id) return false;
  auto message = client->recv_message(5s);
  EXPECT_TRUE(message.has_value()) << message.error().to_string();
  return message.value_or(ActionMessage{}) == (ActionMessage{action, goal_id, ActionKind::Result, "done:go"});
}

// An action broker that can be stopped and started again in one IPC
// directory. Each start is a fixture of its own, on a context of its own:
// dropping it ends that context, so the old listeners are gone before the
// next broker binds.
class RestartableActionBus {
 public:
  RestartableActionBus() : dir_(test_support::make_action_ipc_dir()) { start(); }
  void restart() {
    bus_.reset();
    std::filesystem::create_directories(dir_);
    start();
  }
  const ActionBusFixture& operator*() const { return *bus_; }
  const ActionBusFixture* operator->() const { return &*bus_; }

 private:
  void start() { bus_.emplace(ActionBusOptions{.ipc_dir = dir_}); }
  std::string dir_;
  std::optional<ActionBusFixture> bus_;
};

struct ReconnectRow {
  const char* name;
  bool background;      // start() when set, else spin() on a thread of the test
  std::size_t threads;  // 0: single-threaded
};
const ReconnectRow kReconnectRows[] = {{"spin-single", false, 0}, {"start-single", true, 0}, {"start-multi", true, 2}};

TEST(ExecutorReconnect, WorkersServeAgainAfterTheirBrokersRestartOnTheSameAddress) {
  for (const ReconnectRow& row : kReconnectRows) {
    SCOPED_TRACE(row.name);
    // Workers are forgotten only by "DISCONNECT" here, never by a time-out.
    ServiceBusFixture services(ServiceBusOptions{.heartbeat_timeout_ms = 60000});
    RestartableActionBus actions;
    const std::string service = std::string("/echo-") + row.name;
    const std::string action = std::string("/count-") + row.name;

    auto ex = make(row.threads);
    ex.lock().value()->set_heartbeat_ms(100);
    ASSERT_TRUE(ex.register_service(service, make_service_handler([](std::string_view request) {
                                      return "re:" + std::string(request);
                                    }),
                                    exclusive(), services.backend("ipc")));
    ASSERT_TRUE(ex.register_action(action, make_batch_action_handler([](std::string_view goal) {
                                     return std::vector<std::pair<std::string, std::string>>{
                                         {"RESULT", "done:" + std::string(goal)}};
                                   }),
                                   exclusive(), actions->backend("ipc")));
    ReconnectRounds rounds(ex, row.background);
    ASSERT_TRUE(services.wait_workers(service, 1));
    ASSERT_TRUE(actions->wait_workers(action, 1));
    EXPECT_TRUE(echoes(services, service, "before"));
    EXPECT_TRUE(serves_goal(*actions, action, "g1"));

    for (int restart = 0; restart < 2; ++restart) {
      SCOPED_TRACE(restart);
      services.restart();
      actions.restart();
      ASSERT_TRUE(services.wait_workers(service, 1, 10s));
      ASSERT_TRUE(actions->wait_workers(action, 1, 10s));
      EXPECT_TRUE(echoes(services, service, "after"));
      EXPECT_TRUE(serves_goal(*actions, action, "g" + std::to_string(restart + 2)));
    }

    rounds.stop();
    // A spinning executor still says goodbye after its workers came back;
    // a started one closes its sockets silently.
    if (!row.background) {
      EXPECT_TRUE(services.wait_workers(service, 0));
      EXPECT_TRUE(actions->wait_workers(action, 0));
    }
  }
}

// One "READY" at creation, none for the first connection, and one more under
// the same identity for every later connection.
TEST(ExecutorReconnect, AWorkerSaysReadyAgainUnderItsOwnIdentityForEachNewConnectionOnly) {
  TempDir dir;
  const std::string endpoint = "ipc://" + dir.path() + "/backend";
  // Each broker has a context of its own: dropping it ends the context, so
  // the old listener is gone before the next one binds.
  auto router = std::make_unique<RawPeer>(zmq::socket_type::router);
  router->bind(endpoint);

  auto ex = make(0);
  ex.lock().value()->set_heartbeat_ms(20);
  ASSERT_TRUE(ex.register_service("/svc", make_service_handler([](std::string_view r) {
    return std::string(r);
  }), exclusive(), endpoint, "w1"));
  EXPECT_EQ(router->recv(), (RawFrames{"w1", "READY", "/svc"}));
  ReconnectRounds rounds(ex, true);
  for (int beat = 0; beat < 3; ++beat) EXPECT_EQ(router->recv(), (RawFrames{"w1", "HEARTBEAT", "/svc"}));

  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    router.reset();
    router = std::make_unique<RawPeer>(zmq::socket_type::router);
    router->bind(endpoint);
    auto first = router->recv_until([](const RawFrames& f) { return f.size() == 3 && f[1] == "READY"; }, 10s);
    EXPECT_EQ(first, (RawFrames{"w1", "READY", "/svc"}));
    for (int beat = 0; beat < 3; ++beat) EXPECT_EQ(router->recv(), (RawFrames{"w1", "HEARTBEAT", "/svc"}));
  }
}

}  // namespace
}  // namespace korvane::runtime
