/*
 * Translates between the action broker's values and multipart messages whose meaning depends on
 * frame position. The builders all go through frames_of, which keeps the order of its arguments,
 * so that order is the wire format. In the other direction, parse_worker_message picks a layout by
 * frame count and then checks the keyword before it fills in fields.
 */
#include "broker/action_bus/wire.hpp"

#include <initializer_list>

#include "errors/bus_error.hpp"

namespace korvane::broker::action_bus::broker::wire {

namespace {

zmq_helpers::Frames frames_of(std::initializer_list<std::string_view> parts) {
  zmq_helpers::Frames frames;
  frames.reserve(parts.size());
  for (std::string_view part : parts) frames.emplace_back(part.data(), part.size());
  return frames;
}

}  // namespace

std::string build_error_body(std::string_view code, std::string_view action) {
  return errors::build_error_body(code, action);
}

// The leading identity is the frame a ROUTER socket consumes to pick the receiver, so it must stay
// first.
zmq_helpers::Frames build_client_reply(std::string_view client, std::string_view action, std::string_view goal_id,
                                       std::string_view kind, std::string_view body) {
  return frames_of({client, action, goal_id, kind, body});
}

zmq_helpers::Frames build_worker_goal(std::string_view worker, std::string_view client, std::string_view action,
                                      std::string_view goal_id, std::string_view body) {
  return frames_of({worker, client, action, goal_id, kGoal, body});
}

zmq_helpers::Frames build_worker_cancel(std::string_view worker, std::string_view client, std::string_view action,
                                        std::string_view goal_id, std::string_view body) {
  return frames_of({worker, client, action, goal_id, kCancel, body});
}

WorkerMessage parse_worker_message(const zmq_helpers::Frames& frames) {
  using zmq_helpers::view;
  WorkerMessage msg;
  if (frames.size() == 3) {
    const std::string_view word = view(frames[1]);
    if (word == kReady) {
      msg.control = ControlKind::Ready;
    } else if (word == kHeartbeat) {
      msg.control = ControlKind::Heartbeat;
    } else if (word == kDisconnect) {
      msg.control = ControlKind::Disconnect;
    } else {
      // The type is still Invalid here, so an unknown word in a three-frame message is reported as
      // such with empty views.
      return msg;
    }
    msg.type = WorkerMessage::Type::Control;
    msg.worker = view(frames[0]);
    msg.action = view(frames[2]);
    return msg;
  }
  if (frames.size() == 6) {
    const std::string_view kind = view(frames[4]);
    // Checking the kind before filling anything in keeps a rejected message empty. For example,
    // w1, c1, nav, g7, RESULT, body becomes a Reply with is_result true, while GOAL in the fifth
    // frame stays Invalid.
    if (kind != kResult && kind != kFeedback) return msg;
    msg.type = WorkerMessage::Type::Reply;
    msg.is_result = kind == kResult;
    msg.worker = view(frames[0]);
    msg.client = view(frames[1]);
    msg.action = view(frames[2]);
    msg.goal_id = view(frames[3]);
    msg.body = view(frames[5]);
  }
  return msg;
}

}  // namespace korvane::broker::action_bus::broker::wire
