/*
 * Turns one bus error of each listed kind into an RPC status through both the service and the
 * action bridge, and compares text and code with a table.
 */
#include "ws_gateway/rpc_status.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace korvane::ws_gateway {
namespace {

TEST(RpcStatus, BusErrorsMapByBridge) {
  using errors::BusError;
  struct Row {
    BusError error;
    std::uint32_t service;
    std::uint32_t action;
    const char* text;
  };
  // Only the missing goal tells the bridges apart: `no_goal("g1")` becomes 13 through the service
  // bridge and 5 through the action bridge, with the same text.
  const std::vector<Row> table = {
      {BusError::no_worker("/s"), 14, 14, "no worker for '/s'"},
      {BusError::worker_died("/s"), 14, 14, "worker died for '/s'"},
      {BusError::cancelled("/s"), 1, 1, "cancelled '/s'"},
      {BusError::no_goal("g1"), 13, 5, "no goal 'g1'"},
      {BusError::timeout("service '/s' timed out after 1.5s"), 4, 4, "service '/s' timed out after 1.5s"},
      {BusError::protocol("bad"), 13, 13, "bad"},
      {BusError::closed(), 13, 13, "Executor is closed"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(service::bus_status(row.error), (RpcStatus{row.text, row.service}));
    EXPECT_EQ(action::bus_status(row.error), (RpcStatus{row.text, row.action}));
  }
}

}  // namespace
}  // namespace korvane::ws_gateway
