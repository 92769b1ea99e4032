// ActionGatewayService: the gateway's side of actions. Every SendGoal stream
// gets a goal session: a thread "ws-zmq-action-goal" with an action client of
// its own that submits the goal, forwards its FEEDBACK and RESULT to the
// stream, sends one CANCEL when the stream asks or goes away, and enforces
// the stream's time limit. The thread sleeps in a poll of its socket and of
// an event descriptor that the stream raises when it asks for a cancel or
// goes, bounded by the time limit alone: an idle goal costs no CPU. It ends
// by itself and is never joined.
//
// Every goal holds a thread and about three descriptors (its socket's
// signal, its connection and, inside a broker, the broker's end of it), so
// the goals that run at once are bounded: together they take at most half of
// the process's descriptors, and one connection at most half of that, so that
// a client with many idle goals leaves room for every other client's. A goal
// beyond either bound is refused with status 8.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include <zmq.hpp>

#include "common/async_channel.hpp"
#include "ws_gateway/rpc_result.hpp"

namespace korvane::runtime {
class Waker;
}

namespace korvane::ws_gateway {

struct ActionWireEvent {
  std::uint8_t kind = 0;  // action message kind's position + 1
  std::string body;
};

using GoalEvent = std::variant<ActionWireEvent, RpcStatus>;

inline constexpr std::size_t kGoalEventCapacity = 64;
inline constexpr std::size_t kGoalCancelCapacity = 4;

// The stream's end of a goal session. Dropping it tells the goal thread that
// the stream has gone.
class SendGoalSession {
 public:
  SendGoalSession(common::AsyncReceiver<GoalEvent> events, common::AsyncSender<std::string> cancel,
                  std::shared_ptr<const runtime::Waker> wake);
  SendGoalSession(SendGoalSession&&) noexcept = default;
  SendGoalSession& operator=(SendGoalSession&&) = delete;
  ~SendGoalSession();

  common::AsyncReceiver<GoalEvent>& events() { return events_; }
  // Asks for one CANCEL with an empty body; one already asked for, and not
  // yet taken, makes this one a no-op.
  void request_cancel();

 private:
  common::AsyncReceiver<GoalEvent> events_;
  common::AsyncSender<std::string> cancel_;  // bodies of CANCEL messages
  std::shared_ptr<const runtime::Waker> wake_;
};

struct GoalRequest {
  std::string action_name;
  std::string goal_id;  // empty: the client makes one up
  std::string body;
  std::uint32_t timeout_ms = 0;  // 0: no limit
};

// How many goals run, in all and by connection, against their bounds.
class GoalShares : public std::enable_shared_from_this<GoalShares> {
 public:
  // A running goal's place, given back when it is destroyed.
  class Slot {
   public:
    Slot(std::shared_ptr<GoalShares> shares, std::uint64_t session) : shares_(std::move(shares)), session_(session) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (shares_) shares_->give_back(session_);
    }

   private:
    std::shared_ptr<GoalShares> shares_;
    std::uint64_t session_;
  };

  // `capacity` goals in all, half of them for one connection.
  explicit GoalShares(std::size_t capacity) : capacity_(capacity), share_(capacity / 2) {}

  // A place for a goal of `session`, or the status that refuses it.
  RpcResult<Slot> take(std::uint64_t session);

 private:
  void give_back(std::uint64_t session);

  const std::size_t capacity_;
  const std::size_t share_;
  std::mutex mutex_;
  std::size_t running_ = 0;
  std::unordered_map<std::uint64_t, std::size_t> by_session_;
};

// The goals the gateway runs at once: half of the descriptors the process
// may open, three for each goal.
std::size_t goal_capacity();

class ActionGatewayService {
 public:
  explicit ActionGatewayService(std::string frontend_endpoint);

  // The goal of a stream of the connection `session`.
  RpcResult<SendGoalSession> open_send_goal(GoalRequest request, std::uint64_t session);

 private:
  std::string endpoint_;
  std::shared_ptr<zmq::context_t> context_;
  std::shared_ptr<GoalShares> shares_;
};

}  // namespace korvane::ws_gateway
