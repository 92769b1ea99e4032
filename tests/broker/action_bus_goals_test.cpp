/*
 * Checks the table of goals in flight and the hop list carried by federated goals, both without
 * sockets or threads. Each table test fills its own GoalTable through insert, then evicts or
 * drains it and compares what came out with what stayed. The hop tests are pure string checks.
 */
#include "broker/action_bus/goals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace korvane::broker::action_bus::goals {
namespace {

bool insert(GoalTable& table, const std::string& goal, const std::string& worker, std::size_t capacity = 1024,
            std::optional<std::size_t> peer = std::nullopt) {
  // Client C and action A are fixed, so tests vary only what eviction and capacity depend on.
  return table.try_insert_full(goal, "C", worker, "A", std::nullopt, peer, capacity);
}

std::vector<std::string> ids(std::vector<GoalEntry> entries) {
  std::vector<std::string> out;
  for (auto& e : entries) out.push_back(e.goal_id);
  // Sorted so that the tests do not depend on the order in which the table hands goals back.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(GoalTableTest, InsertIsRefusedForAPresentIdAndAtCapacityLeavingTheTableUnchanged) {
  GoalTable table;
  // 1023 goals leave one slot: the repeated g5 must fail because of its id, not for lack of room,
  // and "last" then takes slot 1024.
  for (int i = 0; i < 1023; ++i) ASSERT_TRUE(insert(table, "g" + std::to_string(i), "W"));
  EXPECT_FALSE(insert(table, "g5", "V"));
  EXPECT_EQ(table.get("g5")->worker, "W");
  EXPECT_TRUE(insert(table, "last", "W"));
  EXPECT_FALSE(insert(table, "another", "W"));
  EXPECT_FALSE(table.contains("another"));
  EXPECT_EQ(table.size(), 1024u);

  GoalTable empty;
  EXPECT_FALSE(insert(empty, "g", "W", 0));
}

TEST(GoalTableTest, InsertedEntryKeepsEveryField) {
  GoalTable table;
  ASSERT_TRUE(table.try_insert_full("G", "C", "", "A", std::string_view("fed/b1"), 2, 1024));
  // The entry lists the peer first and the goal id fifth, unlike the argument order of
  // try_insert_full.
  EXPECT_EQ(*table.get("G"), (GoalEntry{2, "C", "", "A", "G", "fed/b1"}));
  EXPECT_EQ(table.remove("G")->origin, "fed/b1");
  EXPECT_FALSE(table.remove("G").has_value());
  EXPECT_EQ(table.get("G"), nullptr);
}

TEST(GoalTableTest, EvictWorkerTakesOnlyThatWorkersGoalsOnce) {
  GoalTable table;
  insert(table, "G1", "W");
  insert(table, "G2", "W");
  insert(table, "G3", "V");
  EXPECT_EQ(ids(table.evict_worker("W")), (std::vector<std::string>{"G1", "G2"}));
  EXPECT_TRUE(table.evict_worker("W").empty());
  EXPECT_TRUE(table.contains("G3"));
}

TEST(GoalTableTest, EvictPeerNeverTakesGoalsWithoutALink) {
  GoalTable table;
  insert(table, "local", "W");
  insert(table, "over0", "", 1024, 0);
  insert(table, "over1", "", 1024, 1);
  // "local" has no peer at all, which must not be mistaken for peer 0.
  EXPECT_EQ(ids(table.evict_peer(0)), (std::vector<std::string>{"over0"}));
  EXPECT_EQ(ids(table.drain_if([](const GoalEntry& e) { return e.worker == "W"; })),
            (std::vector<std::string>{"local"}));
  EXPECT_EQ(table.size(), 1u);
}

TEST(HopsTest, ExtendHopsAppendsWithACommaAndNeverDeduplicates) {
  EXPECT_EQ(extend_hops("", "b1"), "b1");
  EXPECT_EQ(extend_hops("b1", "b2"), "b1,b2");
  EXPECT_EQ(extend_hops("b1", "b1"), "b1,b1");
}

// In "b1, b2" the second element is " b2" with its space, so "b2" does not match. An empty id
// matches nothing, not even the empty element of "b1,,b2".
TEST(HopsTest, HopContainsMatchesWholeUntrimmedElements) {
  struct Row {
    const char* hops;
    const char* id;
    bool expected;
  };
  const Row rows[] = {
      {"b1,b2", "b2", true}, {"b2", "b2", true},   {"b1,b2", "b1", true}, {"b1,b2", "b", false},
      {"b1, b2", "b2", false}, {"B2", "b2", false}, {"b1,b2", "", false}, {"", "", false},
      {"b1,,b2", "", false},  {"", "b1", false},    {"a,b1,", "b1", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(hop_contains(row.hops, row.id), row.expected) << '"' << row.hops << "\" / \"" << row.id << '"';
  }
}

}  // namespace
}  // namespace korvane::broker::action_bus::goals
