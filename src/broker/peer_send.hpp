// Sending on a broker's ROUTER sockets without ever waiting on one peer. A
// ROUTER with ROUTER_MANDATORY reports a peer that is gone (EHOSTUNREACH) or
// whose pipe is full (EAGAIN) instead of dropping the message silently; the
// send is made with ZMQ_DONTWAIT, so a peer that stops reading costs the
// loop nothing. What the loop does with a message that did not go depends
// on its kind: work for a worker is kept, output for a client is dropped for
// that client alone (see DropLog).
//
// The room a healthy peer needs for a burst (a tick that hands a worker the
// whole queue, replies to a client with many calls outstanding) is kept on
// the broker's side: its ROUTERs send with a mark of at least kRouterSendHwm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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
  Full,  // the peer's pipe is full: it does not read
};

// Sends without waiting. On Gone or Full nothing was sent and `frames` are
// left as they were; any other failure is returned under `context`.
errors::Result<SendOutcome> send_to_peer(zmq::socket_ref socket, zmq_helpers::Frames& frames, const char* context);

// Which peers output was dropped for, so that a peer that stops reading is
// warned about once, not once per message. A peer that takes a message again
// leaves the set and is warned about afresh if it stalls again.
class DropLog {
 public:
  // `what` names the bus in the warning ("service bus", "action bus").
  explicit DropLog(std::string_view what) : what_(what) {}

  // Logs the warning the first time `peer` has output dropped.
  void dropped(std::string_view peer, std::string_view kind);
  // A message reached `peer`.
  void delivered(std::string_view peer) {
    if (!stalled_.empty()) forget(peer);
  }

 private:
  // More stalled identities than this and the set starts again (each is
  // then warned about once more), so a flood of them cannot grow it.
  static constexpr std::size_t kMaxPeers = 4096;

  void forget(std::string_view peer);

  std::string what_;
  std::unordered_set<std::string> stalled_;
};

}  // namespace korvane::broker
