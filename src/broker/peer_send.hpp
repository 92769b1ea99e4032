// Sending on a broker's ROUTER sockets, which report a peer that is gone
// (EHOSTUNREACH) or whose pipe stayed full through the socket's send time-out
// (EAGAIN) instead of dropping the message silently. Either loses only that
// message: the broker loop goes on.
#pragma once

#include <chrono>

#include <zmq.hpp>

#include "errors/error.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::broker {

// How long a send waits for room in one peer's pipe before it gives the
// message up; a burst to a healthy peer fits well within it.
inline constexpr std::chrono::milliseconds kRouterSendWait{100};

// ROUTER_MANDATORY and the send time-out above.
errors::Result<void> apply_router_delivery(zmq::socket_ref socket);

// Sends; a gone or stuck peer is success (the message is dropped), any
// other failure is returned under `context`.
errors::Result<void> send_to_peer(zmq::socket_ref socket, zmq_helpers::Frames frames, const char* context);

}  // namespace korvane::broker
