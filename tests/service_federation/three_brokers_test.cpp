// Three federated service brokers: requests cross two boundaries, carry
// their hop path, and routes are withdrawn everywhere when the worker goes.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>

#include "service_bus/client.hpp"
#include "service_bus/worker_thread.hpp"
#include "support/raw_peer.hpp"
#include "federated_brokers.hpp"

namespace korvane::test_support {
namespace {

using std::chrono::seconds;

// A and C are not peers of each other, so A's gauge can reach 1 only if B passes on what C
// announced.
TEST(ThreeBrokersTest, ACallFromAReachesTheWorkerAtCThroughBWithItsHopPath) {
  FederatedBrokers brokers({{"A", {"B"}}, {"B", {"A", "C"}}, {"C", {"B"}}});
  RawPeer worker(zmq::socket_type::dealer, brokers["C"].context(), "W");
  worker.connect(brokers["C"].backend());
  worker.send({"READY", "svc"});
  ASSERT_TRUE(brokers["A"].wait_workers("svc", 1));

  auto client = service_bus::ServiceClient::with_context_hwm(brokers["A"].context(), brokers["A"].frontend(), 4, 4);
  ASSERT_TRUE(client);
  auto reply = std::async(std::launch::async, [&] { return client->call("svc", "x", "r-1", seconds(10)); });
  auto request = worker.recv();
  ASSERT_TRUE(request);
  // The first frame is fedreq/, 32 lowercase hex digits, a slash and the ids of the brokers
  // crossed with the caller's first, here A,B,C. The worker sends it back unchanged as the first
  // frame of its answer.
  EXPECT_TRUE(std::regex_match((*request)[0], std::regex("fedreq/[0-9a-f]{32}/A,B,C"))) << (*request)[0];
  worker.send({(*request)[0], "svc", "r-1", "from C"});
  EXPECT_EQ(reply.get(), "from C");

  // The socket stays open, so it is this message, not a lost connection, that has to bring the
  // gauge to 0 at A, two brokers away.
  worker.send({"DISCONNECT", "svc"});
  EXPECT_TRUE(brokers["A"].wait_workers("svc", 0));
}

TEST(ThreeBrokersTest, InAFullMeshCallsReachTheOnlyWorkerAndEveryRouteGoesWithIt) {
  FederatedBrokers brokers({{"A", {"B", "C"}}, {"B", {"A", "C"}}, {"C", {"A", "B"}}});
  auto worker = service_bus::WorkerThread::spawn_service("svc", brokers["C"].backend(),
                                                         [](std::string_view in) { return "C:" + std::string(in); });
  // A reaches C directly and through B.
  ASSERT_TRUE(brokers["A"].wait_workers("svc", 2));
  auto client = service_bus::ServiceClient::with_context_hwm(brokers["A"].context(), brokers["A"].frontend(), 4, 4);
  ASSERT_TRUE(client);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(client->call("svc", "x", std::nullopt, seconds(5)), "C:x") << i;

  std::move(worker).stop();
  // Brokers in a ring could keep offering each other a route to the stopped worker; a gauge of 0
  // at all three shows that none is left.
  for (const char* id : {"A", "B", "C"}) EXPECT_TRUE(brokers[id].wait_workers("svc", 0)) << id;
}

}  // namespace
}  // namespace korvane::test_support
