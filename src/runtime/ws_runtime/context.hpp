// The handles through which a "ws" node's publishers, service clients and
// action clients use the node's one WebSocket connection. Copies share the
// connection. Every operation here blocks only the calling thread, which
// must not be a thread of the client runtime itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "action_bus/message.hpp"
#include "common/channel.hpp"
#include "errors/bus_error.hpp"
#include "ws_rpc/frame.hpp"

namespace korvane::runtime::ws_runtime {

struct WsConnection;
struct StreamKind;

// The same types as the action client's FeedbackCallback and GoalEvent,
// named here so that the goal handle and the action client can hold these
// handles.
using GoalFeedback = std::shared_ptr<const std::function<void(const action_bus::ActionMessage&)>>;
using GoalResults = common::Sender<std::expected<action_bus::ActionMessage, errors::BusError>>;

// Cancels one SendGoal stream; only the first abort has an effect. Never
// blocks, never fails.
class WsCancelHandle {
 public:
  WsCancelHandle(std::shared_ptr<WsConnection> conn, std::uint32_t stream_id);
  void abort() const;
  std::uint32_t stream_id() const { return stream_id_; }

 private:
  std::shared_ptr<WsConnection> conn_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::uint32_t stream_id_ = 0;
};

class WsClientContext {
 public:
  explicit WsClientContext(std::shared_ptr<WsConnection> conn) : conn_(std::move(conn)) {}

  // Opens one stream and waits until the connection task has written its
  // REQUEST (or refused it).
  std::expected<void, errors::BusError> start_stream(StreamKind kind, ws_rpc::RequestHeader header,
                                                     std::string body, std::uint32_t stream_id) const;
  // One request/reply stream: the payload of its last DATA (empty without
  // one) or the error it ended with. `keep_waiting`, when given, is asked
  // every kWaitSlice of the wait for the reply; false cancels the stream and
  // ends the call with "websocket unary cancelled".
  std::expected<std::string, errors::BusError> unary(ws_rpc::RequestHeader header, std::string body,
                                                     const std::function<bool()>& keep_waiting = {}) const;
  // The gateway ends the call at its time-out; `keep_waiting`, when given,
  // may end it sooner.
  std::expected<std::string, errors::BusError> call_service(
      const std::string& service, std::string_view request, std::optional<std::string> request_id,
      std::optional<std::chrono::nanoseconds> timeout, const std::function<bool()>& keep_waiting = {}) const;
  static constexpr std::chrono::milliseconds kWaitSlice{50};
  // Opens a SendGoal stream whose messages go to `results`; returns once
  // its REQUEST is written. A feedback callback runs off the connection
  // task, each FEEDBACK before it reaches `results`.
  std::expected<WsCancelHandle, errors::BusError> start_goal(const std::string& action_name,
                                                             const std::string& goal_id, std::string body,
                                                             std::optional<std::chrono::nanoseconds> timeout,
                                                             GoalFeedback feedback, GoalResults results) const;

  const std::shared_ptr<WsConnection>& connection() const { return conn_; }

 private:
  std::shared_ptr<WsConnection> conn_;
};

}  // namespace korvane::runtime::ws_runtime
