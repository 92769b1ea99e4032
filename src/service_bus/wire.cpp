/*
 * Translates between frame lists and the named fields of the worker protocol, without sockets or
 * state of its own. Outgoing parts and parsed messages are views, so the strings or frames behind
 * them must outlive their use, while build_request and make_reply copy bytes into frames they own.
 * Parsers check the frame count before they index and report a mismatch as an empty or Invalid
 * result.
 */
#include "service_bus/wire.hpp"

namespace korvane::service_bus::wire {
namespace {

using zmq_helpers::Frames;
using zmq_helpers::view;

zmq::message_t frame(std::string_view bytes) { return zmq::message_t(bytes.data(), bytes.size()); }

// The match is exact and leaves out READY_FED, which has a five-frame form of its own.
std::optional<Command> command_of(std::string_view word) {
  if (word == kReady) return Command::Ready;
  if (word == kHeartbeat) return Command::Heartbeat;
  if (word == kDisconnect) return Command::Disconnect;
  return std::nullopt;
}

}  // namespace

std::string_view word(Command command) {
  switch (command) {
    case Command::Ready:
      return kReady;
    case Command::Heartbeat:
      return kHeartbeat;
    case Command::Disconnect:
      return kDisconnect;
  }
  // Reached only by a value outside the enumerators.
  return kReady;
}

std::array<std::string_view, 2> command_parts(Command command, std::string_view service) {
  return {word(command), service};
}

std::array<std::string_view, 4> ready_fed_parts(std::string_view service, std::string_view origin,
                                                std::string_view hops) {
  return {kReadyFed, service, origin, hops};
}

std::optional<Request> parse_request(const Frames& frames) {
  if (frames.size() != kRequestFrames) return std::nullopt;
  return Request{view(frames[kClientFrame]), view(frames[kServiceFrame]), view(frames[kRequestIdFrame]),
                 view(frames[kBodyFrame])};
}

std::array<std::string_view, kRequestFrames> reply_parts(std::string_view client, std::string_view service,
                                                         std::string_view request_id, std::string_view body) {
  return {client, service, request_id, body};
}

// The frames must already have passed parse_request, as the index is not checked. The copy is made
// before the old frame is replaced, so the new body may be a view of the old one; a Request's body
// view is invalid afterwards.
void make_reply(Frames& request, std::string_view body) { request[kBodyFrame] = frame(body); }

// The ROUTER uses up the worker frame to choose the connection, so five frames leave here and the
// worker receives four.
Frames build_request(std::string_view worker, std::string_view client, std::string_view service,
                     std::string_view request_id, std::string_view body) {
  Frames frames;
  frames.reserve(1 + kRequestFrames);
  for (std::string_view part : {worker, client, service, request_id, body}) frames.push_back(frame(part));
  return frames;
}

BackendMessage parse_backend_message(const Frames& frames) {
  BackendMessage message;
  if (frames.size() == 3) {
    const auto command = command_of(view(frames[1]));
    // The type is still Invalid at this point, so an unknown word yields an otherwise empty
    // message.
    if (!command) return message;
    message.type = BackendMessage::Type::Command;
    message.command = *command;
    message.sender = view(frames[0]);
    message.service = view(frames[2]);
    return message;
  }
  if (frames.size() != 1 + kRequestFrames) return message;
  message.sender = view(frames[0]);
  message.service = view(frames[2]);
  // Both five-frame forms share their sender and service positions, and the second frame decides
  // between them. For example, w1, c1, sum, 42, body is a Reply with client c1 and request id 42.
  if (view(frames[1]) == kReadyFed) {
    message.type = BackendMessage::Type::ReadyFed;
    message.origin = view(frames[3]);
    message.hops = view(frames[4]);
    return message;
  }
  message.type = BackendMessage::Type::Reply;
  message.client = view(frames[1]);
  message.request_id = view(frames[3]);
  return message;
}

}  // namespace korvane::service_bus::wire
