/*
 * Starts real brokers through ActionBusBroker::start_with_zmq and checks what the handle promises
 * its owner: the endpoints actually bound, the metrics object, the error chains of a failed start
 * or a failed loop, and a thread that ends when the handle is stopped or destroyed. Each test
 * builds on the same loopback configuration and changes one thing in it. Broker and test share one
 * ZeroMQ context, which lets a test occupy a port beforehand or shut the context down under a
 * running loop.
 */
#include "broker/handle/action_bus_handle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <chrono>
#include <string>

#include "support/log_capture.hpp"
#include "support/raw_peer.hpp"

namespace korvane::broker::handle {
namespace {

using test_support::LogCapture;
using test_support::RawPeer;
using namespace std::chrono_literals;

// Port 0 lets the system choose a free port, so tests running side by side do not collide.
ActionBusConfig loopback_tcp_only() {
  ActionBusConfig config;
  config.frontend_bind = "tcp://127.0.0.1:0";
  config.backend_bind = "tcp://127.0.0.1:0";
  config.bind_all = false;
  return config;
}

class ActionBusHandleTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so shutting this context down in one
  // test does not reach the others.
  std::shared_ptr<zmq::context_t> context_ = std::make_shared<zmq::context_t>();
};

TEST_F(ActionBusHandleTest, StartReportsTheTcpEndpointsWithThePortsTheSystemChoseAndLogsItsBanner) {
  LogCapture logs(common::log::Level::Info);
  auto bus = ActionBusBroker::start_with_zmq(context_, loopback_tcp_only(), nullptr);
  ASSERT_TRUE(bus.has_value()) << bus.error().chain();
  const std::string front = bus->frontend_endpoint();
  const std::string back = bus->backend_endpoint();
  // The colon matters: a chosen port such as 40000 ends in 0 but not in ":0".
  EXPECT_TRUE(front.starts_with("tcp://127.0.0.1:") && !front.ends_with(":0")) << front;
  EXPECT_TRUE(back.starts_with("tcp://127.0.0.1:") && !back.ends_with(":0")) << back;
  EXPECT_NE(front, back);
  const std::string banner =
      "action_bus_broker broker started\n"
      "  clients (DEALER) connect ->\n"
      "    " + front + "\n"
      "  workers (DEALER) connect ->\n"
      "    " + back + "\n"
      "  transports: tcp only\n"
      "  routing: by action_name frame, goal_id tracked, body opaque";
  EXPECT_TRUE(logs.find(LogCapture::line(common::log::Level::Info, "korvane::broker::action_bus", banner)));
  ASSERT_NE(bus->metrics(), nullptr);
  EXPECT_TRUE(bus->stop().has_value());
  // A second stop must succeed as well.
  EXPECT_TRUE(bus->stop().has_value());
}

TEST_F(ActionBusHandleTest, HandleKeepsTheMetricsObjectItWasGiven) {
  auto metrics = action_bus::ActionMetrics::create();
  auto bus = ActionBusBroker::start_with_zmq(context_, loopback_tcp_only(), metrics);
  ASSERT_TRUE(bus.has_value()) << bus.error().chain();
  EXPECT_EQ(bus->metrics(), metrics);
}

TEST_F(ActionBusHandleTest, ConfigurationWithActionPeersStartsAndStopsCleanly) {
  ActionBusConfig config = loopback_tcp_only();
  // No peer has to listen on this port, since ZeroMQ connects in the background.
  config.peers.push_back(ActionPeer{"tcp://127.0.0.1:1", "b2"});
  auto bus = ActionBusBroker::start_with_zmq(context_, config, nullptr);
  ASSERT_TRUE(bus.has_value()) << bus.error().chain();
  EXPECT_TRUE(bus->stop().has_value());
}

TEST_F(ActionBusHandleTest, FrontendAddressAlreadyTakenFailsTheStartWithTheBindChain) {
  RawPeer squatter(zmq::socket_type::router, context_);
  const std::string taken = squatter.bind("tcp://127.0.0.1:0");
  ActionBusConfig config = loopback_tcp_only();
  config.frontend_bind = taken;
  auto bus = ActionBusBroker::start_with_zmq(context_, config, nullptr);
  ASSERT_FALSE(bus.has_value());
  // The bind error has to come back from the start call itself, not later from stop.
  EXPECT_EQ(bus.error().message(), "action bus failed to report bound endpoints: bind " + taken +
                                       ": zmq error: Address already in use");
}

TEST_F(ActionBusHandleTest, StopOfABusWhoseLoopFailedReportsActionBusExitedWithError) {
  auto bus = ActionBusBroker::start_with_zmq(context_, loopback_tcp_only(), nullptr);
  ASSERT_TRUE(bus.has_value()) << bus.error().chain();
  // Shutting the context down makes the loop's poll fail, so the thread ends with an error that
  // stop then has to report.
  context_->shutdown();
  const auto stopped = bus->stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "action_bus exited with error");
  EXPECT_TRUE(stopped.error().chain().starts_with("action_bus exited with error: broker loop: poll: "))
      << stopped.error().chain();
}

TEST_F(ActionBusHandleTest, DroppingARunningHandleStopsItsThread) {
  std::string front;
  {
    auto bus = ActionBusBroker::start_with_zmq(context_, loopback_tcp_only(), nullptr);
    ASSERT_TRUE(bus.has_value()) << bus.error().chain();
    // Copied out because the handle is gone by the time the port is tried again.
    front = bus->frontend_endpoint();
  }
  // The port is free again once the thread has closed its sockets; ZeroMQ
  // releases a closed listener asynchronously, so the rebind may need a retry.
  zmq::socket_t rebinder(*context_, zmq::socket_type::router);
  rebinder.set(zmq::sockopt::linger, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool bound = false;
  // The C call returns an error code where the C++ wrapper would throw, which keeps the retry a
  // plain loop.
  while (!(bound = zmq_bind(rebinder.handle(), front.c_str()) == 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(bound);
}

}  // namespace
}  // namespace korvane::broker::handle
