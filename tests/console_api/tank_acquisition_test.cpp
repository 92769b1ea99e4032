// Tank acquisitions through the API port while the simulation cannot start:
// each one waits out the ready wait, and neither the other requests nor a
// stop wait with it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "broker/handle/gateway.hpp"
#include "console/routes.hpp"
#include "console_api_fixture.hpp"
#include "support/loopback_broker.hpp"

namespace korvane::console::test {
namespace {

using broker::handle::SocketAddress;
using broker::handle::WsGatewayHandle;
using korvane::test::eventually;

// A status request that waited on an acquisition would take about the ready
// wait; one that did not is answered far sooner, even under a sanitizer on
// a busy machine.
constexpr auto kPromptAnswer = 500ms;

// Each start of the simulation ends at once without a pose.
tank::TankManagerSettings failing_simulation(std::chrono::milliseconds ready_wait) {
  tank::TankManagerSettings settings;
  settings.ready_wait = ready_wait;
  settings.start_tank = [](const tank::TankEndpoints&) -> std::expected<tank::TankHandle, std::string> {
    tank::TankHandle handle;
    handle.thread = std::thread([finished = handle.finished] { finished->store(true, std::memory_order_release); });
    return handle;
  };
  return settings;
}

// The console's routes on a gateway of their own, over a console state whose
// tank is the failing simulation.
class ConsoleWithAFailingTank {
 public:
  explicit ConsoleWithAFailingTank(std::chrono::milliseconds ready_wait)
      : manager_(tank::TankManager::create({}, failing_simulation(ready_wait))) {
    ConsoleMetrics metrics{broker::message_bus::MessageMetrics::create(),
                           broker::service_bus::ServiceMetrics::create(), broker::action_bus::ActionMetrics::create()};
    state_ = ConsoleState::create(BrokerEndpoints{}, metrics, manager_, true, true);
    ws_gateway::GatewayConfig config;
    // Well-formed bus endpoints with nothing behind them: the gateway's
    // clients connect in the background, and nothing here uses them.
    config.message_xpub = "tcp://127.0.0.1:2";
    config.message_xsub = "tcp://127.0.0.1:1";
    config.service_frontend = "tcp://127.0.0.1:3";
    config.action_frontend = "tcp://127.0.0.1:5";
    config.mount_console = [state = state_](ws_gateway::Router& router) { router.merge(api_router(state)); };
    auto handle = WsGatewayHandle::start(*SocketAddress::parse("127.0.0.1:0"), std::move(config));
    EXPECT_TRUE(handle.has_value()) << (handle ? "" : handle.error().chain());
    gateway_.emplace(std::move(*handle));
  }
  ~ConsoleWithAFailingTank() {
    gateway_.reset();
    manager_->shutdown();
  }

  std::uint16_t port() const { return gateway_->bound_address().port(); }
  WsGatewayHandle& gateway() { return *gateway_; }
  std::uint64_t viewers() { return manager_->status().viewers; }
  ConsoleState& state() { return *state_; }

 private:
  std::shared_ptr<tank::TankManager> manager_;
  std::shared_ptr<ConsoleState> state_;
  std::optional<WsGatewayHandle> gateway_;
};

// Acquisitions on threads of their own; each keeps its reply.
class Acquisitions {
 public:
  Acquisitions(std::uint16_t port, int count) : replies_(static_cast<std::size_t>(count)) {
    for (auto& reply : replies_) {
      threads_.emplace_back([port, &reply, this] {
        reply = http_request(port, "POST", "/api/v1/tank/session");
        ++done_;
      });
    }
  }
  ~Acquisitions() { join(); }

  bool all_done() const { return done_.load() == replies_.size(); }
  const std::vector<HttpReply>& join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    return replies_;
  }

 private:
  std::vector<HttpReply> replies_;
  std::atomic<std::size_t> done_{0};
  std::vector<std::thread> threads_;
};

TEST(TankAcquisition, ThirtyTwoWaitingForASimulationThatCannotStartLeaveTheStatusAnsweredPromptly) {
  ConsoleWithAFailingTank console(2000ms);
  Acquisitions acquisitions(console.port(), 32);
  int asked = 0;
  while (!acquisitions.all_done()) {
    const auto begin = std::chrono::steady_clock::now();
    const HttpReply status = http_get(console.port(), "/api/v1/status");
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_EQ(status.status, 200);
    EXPECT_LT(took, kPromptAnswer) << "status request " << asked;
    ++asked;
  }
  EXPECT_GT(asked, 0);
  // Each acquisition still gets its session once the ready wait is over.
  for (const HttpReply& reply : acquisitions.join()) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("\"sessionId\""), std::string::npos) << reply.body;
  }
}

TEST(TankAcquisition, AStopWithEventStreamsAndAnAcquisitionInFlightStaysWithinTheGrace) {
  // A ready wait that a stop waiting for it could not hide.
  ConsoleWithAFailingTank console(60000ms);
  console.state().events().emit("INFO", "test", "listening");
  std::vector<std::unique_ptr<EventStreamClient>> listeners;
  for (int i = 0; i < 100; ++i) {
    listeners.push_back(std::make_unique<EventStreamClient>(console.port()));
    ASSERT_TRUE(listeners.back()->connected());
  }
  for (auto& listener : listeners) ASSERT_TRUE(listener->wait_for("listening"));
  Acquisitions acquisition(console.port(), 1);
  ASSERT_TRUE(eventually([&] { return console.viewers() == 1; }));

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(console.gateway().stop().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, broker::handle::kGatewayGrace + 1s);
  for (auto& listener : listeners) EXPECT_TRUE(listener->wait_for_end());
  acquisition.join();
}

}  // namespace
}  // namespace korvane::console::test
