// A goal that waits in the local loop's queue for a worker of its action.
#pragma once

#include <chrono>
#include <string>

namespace korvane::broker::action_bus {

struct PendingGoal {
  std::string client;  // routing identity on the frontend
  std::string action;  // valid UTF-8: checked before queueing
  std::string goal_id;
  std::string body;
  std::chrono::steady_clock::time_point enqueued_at;
};

}  // namespace korvane::broker::action_bus
