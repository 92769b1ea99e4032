// Sending on a broker's ROUTER sockets without ever waiting on one peer. A
// ROUTER with ROUTER_MANDATORY reports a peer that is gone (EHOSTUNREACH) or
// whose pipe is full (EAGAIN) instead of dropping the message silently; the
// send is made with ZMQ_DONTWAIT, so a peer that stops reading costs the
// loop nothing. What the loop does with a message that did not go depends
// on its kind: work for a worker is kept by the loop (it goes to another
// worker or waits in the queue), output for a reader goes through a
// PeerOutbox.
//
// The room a healthy peer needs for a burst is kept on the broker's side:
// its ROUTERs send with a mark of at least kRouterSendHwm, and output beyond
// a reader's pipe waits in that reader's bounded outbox.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <zmq.hpp>

#include "errors/error.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::broker {

// The least send mark of a broker ROUTER (ZeroMQ's own default): the room
// of each peer's pipe on the broker's side.
inline constexpr std::int32_t kRouterSendHwm = 1000;

// The send mark a broker ROUTER uses for a configured one.
constexpr std::int32_t router_send_hwm(std::int32_t configured) {
  return configured > kRouterSendHwm ? configured : kRouterSendHwm;
}

// ROUTER_MANDATORY, and no send time-out.
errors::Result<void> apply_router_delivery(zmq::socket_ref socket);

enum class SendOutcome {
  Sent,
  Gone,  // no connection to that identity (any more)
  Full,  // the peer's pipe is full: it does not read, or not fast enough
};

// Sends without waiting. On Gone or Full nothing was sent and `frames` are
// left as they were; any other failure is returned under `context`.
errors::Result<SendOutcome> send_to_peer(zmq::socket_ref socket, zmq_helpers::Frames& frames, const char* context);

// Output for the readers on one ROUTER (clients, or peers' links). What a
// reader's pipe cannot take now waits, in order, in that reader's outbox and
// goes on as the pipe drains; later output for it queues behind. A reader
// whose outbox is full does not read: its output is dropped, for it alone,
// until it reads again, with one warning per stall, not one per message.
// Owned by one loop thread.
class PeerOutbox {
 public:
  // Per reader: the most messages and bytes its outbox holds.
  static constexpr std::size_t kMaxMessages = 10000;
  static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

  enum class Delivery { Sent, Queued, Dropped, Gone };

  // What a send that fails otherwise than on a full pipe or a reader that
  // is gone does.
  enum class SendFailure {
    EndsLoop,  // comes back as the error, under the step's context
    // Drops that message for that reader alone, counted and warned about
    // once per reader; only a closed context comes back.
    DropsMessage,
  };

  // `bus` names the loop in the warning ("service bus", "action bus").
  PeerOutbox(zmq::socket_ref socket, std::string_view bus, SendFailure on_failure = SendFailure::EndsLoop)
      : socket_(socket), bus_(bus), on_failure_(on_failure) {}

  // Sends `frames` (the reader's identity first) or queues them; `kind`
  // names them in the warning ("reply", "result", ...).
  errors::Result<Delivery> send(zmq_helpers::Frames frames, std::string_view kind, const char* context);
  // Passes on what waits, as far as the readers' pipes take it now, for
  // readers whose retry is due.
  errors::Result<void> flush(std::chrono::steady_clock::time_point now, const char* context);
  // When flush next has something to try; time_point::max() when nothing
  // waits.
  std::chrono::steady_clock::time_point next_retry() const;
  // Messages dropped because their send failed (with DropsMessage).
  std::uint64_t failed_sends() const { return failed_sends_; }

 private:
  struct Waiting {
    std::deque<zmq_helpers::Frames> messages;
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point retry_at{};
    std::chrono::milliseconds backoff{1};
  };

  // One send without waiting: its outcome, or nothing when it failed and
  // the message was dropped.
  errors::Result<std::optional<SendOutcome>> attempt(zmq_helpers::Frames& frames, std::string_view reader,
                                                     std::string_view kind, const char* context);
  // Sends what waits for one reader; false once its pipe is full again.
  errors::Result<bool> drain(std::string_view reader, Waiting& waiting, const char* context);
  bool first_warning(std::string_view reader);
  void warn_once(std::string_view reader, std::string_view kind);

  zmq::socket_ref socket_;
  std::string bus_;
  SendFailure on_failure_;
  std::uint64_t failed_sends_ = 0;
  std::unordered_map<std::string, Waiting> waiting_;
  // Readers warned about since they last took a message.
  std::unordered_set<std::string> warned_;
};

}  // namespace korvane::broker
