// The action loop's handling of single goals, cancels and replies, with
// peers or without.
// A goal's source is a local client (frontend) or a peer broker (its link's
// identity on the backend, kept as the goal's origin). A goal runs on a
// local worker when there is one, else goes over the link of a route that
// leads through no broker it has already passed, else waits; every goal that
// leaves the tables is answered exactly once to its source.
//
// Only a goal's source (the same identity on the same socket: a frontend
// client named "fed/..." is not that peer) may cancel it; anyone else hears
// "NO_GOAL". Only the worker or link a goal went to may answer it, and the
// answer goes to the source and action stored with the goal.
//
// No send waits. A goal that a worker's pipe or a link cannot take now goes
// to the next worker or route, else waits in the queue like one that found
// neither (its pending time-out still answers it "NO_WORKER"). A cancel
// that cannot go over its link ends its goal with "WORKER_DIED". Feedback,
// results and cancels that a reader's pipe cannot take wait in its outbox;
// those for a reader whose outbox is full too are dropped for that reader
// alone, counted as errors of the action, and warned about once per stall.
// A send to a reader that fails otherwise costs that reader the message
// alone, counted (as an error of the action too when nothing waited before
// it) and warned about once. Only a closed context and the failed sends of
// goals to workers come back, with the step's context, and end the loop.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>
#include <zmq.hpp>

#include "broker/action_bus/loop_state.hpp"
#include "errors/error.hpp"

namespace korvane::broker::action_bus::bridge::dispatch {

// `hops` empty for a local client's goal; `origin` set for a peer's. The
// received frame holding `body`, when given, travels on to a local worker
// uncopied (and is left in place when the goal waits).
errors::Result<void> dispatch_goal(LoopState& state, std::string_view client, std::string_view action,
                                   std::string_view goal_id, std::string_view body, std::string_view hops,
                                   std::optional<std::string_view> origin, zmq::message_t* body_frame = nullptr);

// Round robin over the routes of `action` that pass no broker of `path`.
std::optional<RemoteRoute> select_remote(const RemoteActions& remote, WorkerRegistry::Map<std::uint64_t>& cursors,
                                         std::string_view action, std::string_view path);

// Sends the queued goals that now find a worker or a route, answers those
// waiting strictly longer than `timeout` "NO_WORKER", keeps the rest in order.
errors::Result<void> retry_pending(LoopState& state, std::chrono::steady_clock::time_point now,
                                   std::chrono::milliseconds timeout);

errors::Result<void> handle_cancel(LoopState& state, std::string_view client, std::string_view action,
                                   std::string_view goal_id, std::string_view body,
                                   std::optional<std::string_view> origin);

// Who sent a reply: a local worker's identity, or the index of a link.
using ReplySender = std::variant<std::string_view, std::size_t>;

// A FEEDBACK or RESULT; `is_result` ends the goal. The received frame
// holding `body`, when given, travels on uncopied.
errors::Result<void> deliver_goal_reply(LoopState& state, ReplySender sender, std::string_view goal_id,
                                        bool is_result, std::string_view body, zmq::message_t* body_frame = nullptr);

// "WORKER_DIED" for entries already taken out of the goal table, each
// counted as an error and a worker death of its action.
errors::Result<void> send_died_results(LoopState& state, const std::vector<goals::GoalEntry>& entries);

// One error RESULT ("CODE\0action") to a local client or back to a peer.
errors::Result<void> send_error_result(LoopState& state, std::optional<std::string_view> origin,
                                       std::string_view client, std::string_view action, std::string_view goal_id,
                                       std::string_view code);

}  // namespace korvane::broker::action_bus::bridge::dispatch
