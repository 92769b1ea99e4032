// The service worker's wire: what a worker's DEALER and the broker's backend
// ROUTER say to each other. The ROUTER sees the sender's identity as an extra
// first frame on everything it receives and puts the receiver's first on
// everything it sends; the frames below are what the worker sees.
//
//   worker -> broker   READY | HEARTBEAT | DISCONNECT, service
//                      client, service, request id, reply body
//   broker -> worker   client, service, request id, request body
//
// A federated broker's link identity (a DEALER too) speaks the same three
// commands on a peer's backend, and announces what it can reach with
//                      READY_FED, service, origin, hops
// A worker answers a request on the frames it came in, with the body
// replaced, so the client frame (a client's identity or a correlation id)
// and the request id go back as they came.
//
// The action bus's workers announce, keep alive and withdraw their actions
// with the same three commands, the action's name in place of the service.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "zmq_helpers/socket.hpp"

namespace korvane::service_bus::wire {

inline constexpr std::string_view kReady = "READY";
inline constexpr std::string_view kHeartbeat = "HEARTBEAT";
inline constexpr std::string_view kDisconnect = "DISCONNECT";
inline constexpr std::string_view kReadyFed = "READY_FED";

enum class Command { Ready, Heartbeat, Disconnect };

std::string_view word(Command command);

// A command's frames, as views of its word and of `service`.
std::array<std::string_view, 2> command_parts(Command command, std::string_view service);
// READY_FED, service, origin, hops.
std::array<std::string_view, 4> ready_fed_parts(std::string_view service, std::string_view origin,
                                                std::string_view hops);

// A request or a reply as the worker sends or receives it: four frames.
inline constexpr std::size_t kRequestFrames = 4;
inline constexpr std::size_t kClientFrame = 0;
inline constexpr std::size_t kServiceFrame = 1;
inline constexpr std::size_t kRequestIdFrame = 2;
inline constexpr std::size_t kBodyFrame = 3;

// A request as the worker receives it; the views point into the frames.
struct Request {
  std::string_view client;
  std::string_view service;
  std::string_view request_id;
  std::string_view body;
};

// Nothing unless there are exactly four frames.
std::optional<Request> parse_request(const zmq_helpers::Frames& frames);

// A reply's frames, as views: client, service, request id, body.
std::array<std::string_view, kRequestFrames> reply_parts(std::string_view client, std::string_view service,
                                                         std::string_view request_id, std::string_view body);

// Makes a received request's frames its reply: the body frame becomes a copy
// of `body`, every other frame stays.
void make_reply(zmq_helpers::Frames& request, std::string_view body);

// The broker's request to `worker` on the backend: worker, client, service,
// request id, body; every frame a copy.
zmq_helpers::Frames build_request(std::string_view worker, std::string_view client, std::string_view service,
                                  std::string_view request_id, std::string_view body);

// What the backend receives; the views point into the frames.
struct BackendMessage {
  enum class Type { Command, ReadyFed, Reply, Invalid };

  Type type = Type::Invalid;
  Command command = Command::Ready;  // Command only
  std::string_view sender;
  std::string_view service;     // all but Invalid
  std::string_view origin;      // ReadyFed only
  std::string_view hops;        // ReadyFed only
  std::string_view client;      // Reply only: the client frame sent to the worker
  std::string_view request_id;  // Reply only
};

// In a Reply, the index of the body frame (left in the frames, so that it
// can go on to the client without a copy).
inline constexpr std::size_t kReplyBodyFrame = 1 + kBodyFrame;

// Three frames: sender, READY | HEARTBEAT | DISCONNECT, service.
// Five frames: sender, READY_FED, service, origin, hops; or a Reply: sender,
// client, service, request id, body. Anything else is Invalid.
BackendMessage parse_backend_message(const zmq_helpers::Frames& frames);

}  // namespace korvane::service_bus::wire
