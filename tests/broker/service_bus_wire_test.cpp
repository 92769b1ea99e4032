/*
 * Checks the exact bytes the service bus puts on the wire and the table that remembers which
 * worker holds which client request. The wire tests compare whole frames or bodies with literals.
 * The table tests use insert, find, remove and evict_worker together, since an entry is reached
 * both by client and request id and by its worker.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/service_bus/in_flight.hpp"
#include "broker/service_bus/wire.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::broker::service_bus {
namespace {

using namespace std::string_literals;

std::vector<std::string> strings(const zmq_helpers::Frames& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.emplace_back(zmq_helpers::view(f));
  return out;
}

TEST(ServiceWireTest, ErrorBodyIsCodeZeroByteDetail) {
  // The s suffix keeps the zero byte and what follows it; a plain C string would end there. The
  // size is 9 + 1 + 9 = 19.
  EXPECT_EQ(broker::wire::build_error_body("NO_WORKER", "svc/alpha"), "NO_WORKER\0svc/alpha"s);
  EXPECT_EQ(broker::wire::build_error_body("NO_WORKER", "svc/alpha").size(), 19u);
  EXPECT_EQ(broker::wire::build_error_body("NO_WORKER", ""), "NO_WORKER\0"s);
}

TEST(ServiceWireTest, ClientReplyCarriesTheDelimiterOnlyForReqClients) {
  EXPECT_EQ(strings(broker::wire::build_client_reply("c", "svc", "r1", "body", true)),
            (std::vector<std::string>{"c", "", "svc", "r1", "body"}));
  EXPECT_EQ(strings(broker::wire::build_client_reply("c", "svc", "r1", "body", false)),
            (std::vector<std::string>{"c", "svc", "r1", "body"}));
}

TEST(InFlightTableTest, KeyIsClientZeroByteRequestId) {
  // The literal is split because "\01" would be read as one octal escape.
  EXPECT_EQ(InFlightTable::key("A", "1"), "A\0"s "1");
  EXPECT_EQ(InFlightTable::key("", ""), "\0"s);
  // The zero byte keeps ("a", "bc") and ("ab", "c") apart.
  EXPECT_NE(InFlightTable::key("a", "bc"), InFlightTable::key("ab", "c"));
}

TEST(InFlightTableTest, SecondInsertOfOneRequestReplacesTheFirst) {
  InFlightTable table;
  table.insert({"c", "w1", "svc", "r", true});
  table.insert({"c", "w2", "svc", "r", false});
  EXPECT_EQ(table.size(), 1u);
  auto removed = table.remove("c", "r");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->worker, "w2");
  EXPECT_FALSE(removed->is_req);
  EXPECT_FALSE(table.remove("c", "r"));
}

TEST(InFlightTableTest, EvictWorkerTakesExactlyThatWorkersEntries) {
  InFlightTable table;
  table.insert({"c1", "w", "svc", "r1", true});
  table.insert({"c2", "w", "svc", "r2", false});
  table.insert({"c3", "w", "svc", "r3", true});
  table.insert({"c1", "w2", "svc", "r4", true});
  // "ww" starts with "w", so matching by prefix would evict this entry too and leave one instead
  // of two.
  table.insert({"c1", "ww", "svc", "r5", true});
  auto evicted = table.evict_worker("w");
  ASSERT_EQ(evicted.size(), 3u);
  for (const auto& e : evicted) EXPECT_EQ(e.worker, "w");
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.find("c1", "r4"));
  EXPECT_TRUE(table.evict_worker("w").empty());
}

}  // namespace
}  // namespace korvane::broker::service_bus
