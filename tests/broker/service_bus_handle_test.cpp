// Starting and stopping the service bus through its handle, and the thread's
// start-up: binds, report, banner, refusals.
#include <gtest/gtest.h>

#include <string>

#include "broker/handle/service_bus_handle.hpp"
#include "support/log_capture.hpp"
#include "support/raw_peer.hpp"
#include "support/service_bus_fixture.hpp"

namespace korvane::broker::handle {
namespace {

using common::log::Level;
using test_support::LogCapture;
using test_support::LogEntry;
using test_support::RawPeer;

// Starts brokers on loopback addresses and checks what the handle and the log tell about them: the
// real endpoints, a repeated stop, the error chain of a failed bind and the whole banner text. Two
// tests pass the configuration below straight to start_with_zmq; the others let ServiceBusFixture
// start the broker and ask it for the addresses. Port 0 makes the system choose a free port, so
// the addresses are known only after the start and have to be read back from the handle.
ServiceBusConfig loopback_config() {
  ServiceBusConfig config;
  config.frontend_bind = "tcp://127.0.0.1:0";
  config.backend_bind = "tcp://127.0.0.1:0";
  config.bind_all = false;
  return config;
}

// Matches on the beginning alone, because the endpoints further down in the message differ from
// run to run.
bool is_banner(const LogEntry& e) {
  return e.target == "korvane::broker::service_bus" && e.message.starts_with("service_bus_broker broker started");
}

TEST(ServiceBusHandleTest, StartReportsTcpEndpointsWithTheChosenPortsAndStopSucceedsTwice) {
  auto ctx = std::make_shared<zmq::context_t>();
  auto bus = ServiceBusBroker::start_with_zmq(ctx, loopback_config(), nullptr);
  ASSERT_TRUE(bus) << bus.error().chain();
  for (const std::string& endpoint : {bus->frontend_endpoint(), bus->backend_endpoint()}) {
    EXPECT_TRUE(endpoint.starts_with("tcp://127.0.0.1:")) << endpoint;
    // An endpoint still ending in ":0" would be the configured address handed back, and nobody
    // could connect to it.
    EXPECT_FALSE(endpoint.ends_with(":0")) << endpoint;
  }
  EXPECT_NE(bus->frontend_endpoint(), bus->backend_endpoint());
  EXPECT_TRUE(bus->stop());
  // Stopping a handle that has already stopped must report success again, not an error.
  EXPECT_TRUE(bus->stop());
}

TEST(ServiceBusHandleTest, WithoutMetricsTheHandlesObjectStaysEmptyWhileCallsFlow) {
  test_support::ServiceBusFixture bus({.with_metrics = false});
  RawPeer worker(zmq::socket_type::dealer, bus.context(), "W");
  worker.connect(bus.backend());
  worker.send({"READY", "svc"});
  RawPeer client(zmq::socket_type::dealer, bus.context(), "C");
  client.connect(bus.frontend());
  // The request may reach the broker before the READY does, and then waits
  // for the next tick: either way it arrives.
  client.send({"svc", "r", "x"});
  ASSERT_TRUE(worker.recv());
  // The worker repeats the client's identity in front, which is how the answer finds its way back
  // to "C".
  worker.send({"C", "svc", "r", "y"});
  ASSERT_TRUE(client.recv());
  ASSERT_TRUE(bus.metrics());
  // The metrics object is there even with metrics off, but the call that just went through has
  // left no row in it.
  EXPECT_TRUE(bus.metrics()->snapshot().services.empty());
}

TEST(ServiceBusHandleTest, StartFailsWithTheBindChainWhenTheFrontendAddressIsTaken) {
  auto ctx = std::make_shared<zmq::context_t>();
  RawPeer squatter(zmq::socket_type::router, ctx);
  // The squatter keeps the port until the test ends, so the broker's bind to the same address has
  // to fail.
  const std::string taken = squatter.bind("tcp://127.0.0.1:0");
  ServiceBusConfig config = loopback_config();
  config.frontend_bind = taken;
  auto bus = ServiceBusBroker::start_with_zmq(ctx, config, nullptr);
  ASSERT_FALSE(bus);
  EXPECT_EQ(bus.error().chain(),
            "service bus failed to report bound endpoints: bind " + taken + ": zmq error: Address already in use");
}

TEST(ServiceBusHandleTest, BannerListsEveryBoundEndpointAndTheTransports) {
  // The capture is set up before the broker starts, since the banner is logged during start-up.
  LogCapture logs(Level::Info);
  {
    test_support::ServiceBusFixture bus;
    auto banner = logs.wait_for(is_banner, std::chrono::seconds(5));
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->message, "service_bus_broker broker started\n  clients (REQ) connect ->\n    " +
                                   bus.broker().frontend_endpoint() + "\n    " + bus.frontend("inproc") + "\n    " +
                                   bus.frontend("ipc") + "\n  workers (DEALER) connect ->\n    " +
                                   bus.broker().backend_endpoint() + "\n    " + bus.backend("inproc") + "\n    " +
                                   bus.backend("ipc") +
                                   "\n  transports: tcp + inproc + ipc per socket\n  routing: by service_name frame, "
                                   "body opaque");
  }
  LogCapture tcp_logs(Level::Info);
  // With bind_all off each side lists its TCP endpoint alone, and the transports line changes with
  // it.
  test_support::ServiceBusFixture bus({.bind_all = false});
  auto banner = tcp_logs.wait_for(is_banner, std::chrono::seconds(5));
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->message, "service_bus_broker broker started\n  clients (REQ) connect ->\n    " +
                                 bus.broker().frontend_endpoint() + "\n  workers (DEALER) connect ->\n    " +
                                 bus.broker().backend_endpoint() +
                                 "\n  transports: tcp only\n  routing: by service_name frame, body opaque");
}

}  // namespace
}  // namespace korvane::broker::handle
