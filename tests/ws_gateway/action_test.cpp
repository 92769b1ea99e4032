// The bound on the goals that run at once: a connection holds at most half
// of them, so that another connection still finds room; the gateway as a
// whole at most all of them; a goal that ends gives its place back.
#include <gtest/gtest.h>

#include <optional>
#include <deque>

#include "ws_gateway/action.hpp"

namespace korvane::ws_gateway {
namespace {

TEST(GoalShares, AConnectionHoldsHalfTheGoalsTheGatewayAllAndAnEndedGoalGivesItsPlaceBack) {
  auto shares = std::make_shared<GoalShares>(4);
  std::deque<GoalShares::Slot> running;
  auto take = [&](std::uint64_t session) -> std::optional<RpcStatus> {
    auto slot = shares->take(session);
    if (!slot) return slot.error();
    running.push_back(std::move(*slot));
    return std::nullopt;
  };
  const RpcStatus connection_full{"too many goals: a connection runs at most 2 at once",
                                  status_code::kResourceExhausted};
  const RpcStatus gateway_full{"too many goals: the gateway runs at most 4 at once", status_code::kResourceExhausted};

  EXPECT_EQ(take(1), std::nullopt);
  EXPECT_EQ(take(1), std::nullopt);
  EXPECT_EQ(take(1), connection_full);
  EXPECT_EQ(take(2), std::nullopt);
  EXPECT_EQ(take(2), std::nullopt);
  EXPECT_EQ(take(3), gateway_full);
  running.pop_front();  // a goal of connection 1 ends
  EXPECT_EQ(take(3), std::nullopt);
  EXPECT_EQ(take(1), gateway_full);
}

}  // namespace
}  // namespace korvane::ws_gateway
