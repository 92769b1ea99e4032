// ActionGatewayService: the gateway's side of actions. Every SendGoal stream
// gets a goal session: a thread "ws-zmq-action-goal" with an action client of
// its own that submits the goal, forwards its FEEDBACK and RESULT to the
// stream, sends one CANCEL when the stream asks or goes away, and enforces
// the stream's time limit. The thread wakes at least every 5 ms and ends by
// itself; it is never joined.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <zmq.hpp>

#include "common/async_channel.hpp"
#include "ws_gateway/rpc_result.hpp"

namespace korvane::ws_gateway {

struct ActionWireEvent {
  std::uint8_t kind = 0;  // action message kind's position + 1
  std::string body;
};

using GoalEvent = std::variant<ActionWireEvent, RpcStatus>;

inline constexpr std::size_t kGoalEventCapacity = 64;
inline constexpr std::size_t kGoalCancelCapacity = 4;

struct SendGoalSession {
  common::AsyncReceiver<GoalEvent> events;
  common::AsyncSender<std::string> cancel;  // bodies of CANCEL messages
};

struct GoalRequest {
  std::string action_name;
  std::string goal_id;  // empty: the client makes one up
  std::string body;
  std::uint32_t timeout_ms = 0;  // 0: no limit
};

class ActionGatewayService {
 public:
  explicit ActionGatewayService(std::string frontend_endpoint)
      : endpoint_(std::move(frontend_endpoint)), context_(std::make_shared<zmq::context_t>()) {}

  RpcResult<SendGoalSession> open_send_goal(GoalRequest request);

 private:
  std::string endpoint_;
  std::shared_ptr<zmq::context_t> context_;
};

}  // namespace korvane::ws_gateway
