// Small helpers over libzmq used by every bus loop and client: the one poll
// that every loop calls (an interrupted poll is retried, never an error),
// multipart send and receive, and option clamping.
#pragma once

#include <zmq.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "errors/bus_error.hpp"

namespace korvane::zmq_helpers {

using Frames = std::vector<zmq::message_t>;

// zmq_poll, retried on EINTR with the time left. A negative timeout waits
// without limit. Returns the number of ready items.
std::expected<int, errors::BusError> poll(std::span<zmq_pollitem_t> items, std::chrono::milliseconds timeout);

// Receives every frame of one message. Blocking unless `flags` holds
// ZMQ_DONTWAIT; EAGAIN surfaces as Zmq(EAGAIN).
std::expected<Frames, errors::BusError> recv_multipart(zmq::socket_ref socket, int flags = 0);

// Sends the frames as one message; the frames are moved out, not copied.
std::expected<void, errors::BusError> send_multipart(zmq::socket_ref socket, Frames& frames, int flags = 0);
// Sends byte strings as one message (copies them into ZeroMQ's buffers).
std::expected<void, errors::BusError> send_parts(zmq::socket_ref socket, std::span<const std::string_view> parts,
                                                 int flags = 0);

// Sends one message on a PUB socket set to ZMQ_XPUB_NODROP, never waiting.
// Such a socket refuses a message (EAGAIN) while a subscriber's pipe looks
// full instead of dropping it; but a socket that only sends learns that its
// pipes were drained only when it processes its commands, which sending
// does at most about once a millisecond. So a refused message gets one
// refresh of that view (asking for ZMQ_EVENTS processes the commands) and
// one more try; refused again, the pipe is really full and the message is
// dropped, as a PUB socket drops it. Returns whether it went.
std::expected<bool, errors::BusError> publish_or_drop(zmq::socket_ref socket, std::span<zmq::message_t> frames);

// Makes the socket process the commands its pipes have sent it (room made
// by readers among them), without waiting.
void refresh_pipes(zmq::socket_ref socket);

inline std::string_view view(const zmq::message_t& frame) {
  return {static_cast<const char*>(frame.data()), frame.size()};
}

// A millisecond value for a ZeroMQ int option, clamped to 2147483647.
int clamp_option_ms(std::uint64_t ms);

}  // namespace korvane::zmq_helpers
