// The frames of the action broker: builders for everything it sends to
// clients and workers, the error reply body, and the classifier of what
// workers send. Builders copy their inputs into fresh frames; the classifier
// copies nothing and never fails.
#pragma once

#include <string>
#include <string_view>

#include "service_bus/wire.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::broker::action_bus::broker::wire {

inline constexpr std::string_view kGoal = "GOAL";
inline constexpr std::string_view kCancel = "CANCEL";
inline constexpr std::string_view kFeedback = "FEEDBACK";
inline constexpr std::string_view kResult = "RESULT";
// A worker's commands are those of the service worker's wire.
using ::korvane::service_bus::wire::kDisconnect;
using ::korvane::service_bus::wire::kHeartbeat;
using ::korvane::service_bus::wire::kReady;

// CODE, one zero byte, the action name ("NO_GOAL\0nav").
std::string build_error_body(std::string_view code, std::string_view action);

// To a client: client, action, goal id, kind ("FEEDBACK" or "RESULT"), body.
zmq_helpers::Frames build_client_reply(std::string_view client, std::string_view action, std::string_view goal_id,
                                       std::string_view kind, std::string_view body);

// To a worker: worker, client, action, goal id, "GOAL" or "CANCEL", body.
zmq_helpers::Frames build_worker_goal(std::string_view worker, std::string_view client, std::string_view action,
                                      std::string_view goal_id, std::string_view body);
zmq_helpers::Frames build_worker_cancel(std::string_view worker, std::string_view client, std::string_view action,
                                        std::string_view goal_id, std::string_view body);

enum class ControlKind { Ready, Heartbeat, Disconnect };

// One backend message as received; the views point into the frames.
struct WorkerMessage {
  enum class Type { Control, Reply, Invalid };

  Type type = Type::Invalid;
  ControlKind control = ControlKind::Ready;  // Control only
  bool is_result = false;                    // Reply only: RESULT, else FEEDBACK
  std::string_view worker;
  std::string_view client;  // Reply only
  std::string_view action;
  std::string_view goal_id;  // Reply only
  std::string_view body;     // Reply only
};

// Three frames: worker, READY | HEARTBEAT | DISCONNECT, action.
// Six frames: worker, client, action, goal id, FEEDBACK | RESULT, body.
// Anything else is Invalid; empty frames are the caller's concern.
WorkerMessage parse_worker_message(const zmq_helpers::Frames& frames);

}  // namespace korvane::broker::action_bus::broker::wire
