/*
 * Wraps one ZeroMQ socket so that whole multipart messages go in and out as lists of strings. The
 * context is declared before the socket and so outlives it.
 */
#include "raw_peer.hpp"

#include <zmq.h>

#include <stdexcept>

namespace korvane::test_support {

RawPeer::RawPeer(zmq::socket_type type, std::shared_ptr<zmq::context_t> context, const std::string& identity)
    : context_(context ? std::move(context) : std::make_shared<zmq::context_t>()), socket_(*context_, type) {
  // Unsent messages are dropped on close, so a peer that never appears cannot hold up the
  // context's shutdown.
  socket_.set(zmq::sockopt::linger, 0);
  // Set before connect() or bind(), because ZeroMQ applies a routing id only to later connections.
  if (!identity.empty()) socket_.set(zmq::sockopt::routing_id, identity);
}

void RawPeer::connect(const std::string& endpoint) { socket_.connect(endpoint); }

std::string RawPeer::bind(const std::string& endpoint) {
  socket_.bind(endpoint);
  return socket_.get(zmq::sockopt::last_endpoint);
}

void RawPeer::send(const RawFrames& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
    socket_.send(zmq::buffer(frames[i]), flags);
  }
}

std::optional<RawFrames> RawPeer::recv(std::chrono::milliseconds timeout) {
  zmq_pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq_poll(&item, 1, static_cast<long>(timeout.count())) <= 0) return std::nullopt;
  RawFrames frames;
  for (;;) {
    zmq::message_t frame;
    // ZeroMQ delivers a multipart message whole, so once the poll reports input the remaining
    // frames need no waiting.
    if (!socket_.recv(frame, zmq::recv_flags::dontwait)) return std::nullopt;
    frames.emplace_back(static_cast<const char*>(frame.data()), frame.size());
    if (!frame.more()) return frames;
  }
}

std::string loopback(const std::string& bound_endpoint) {
  const std::string any = "tcp://0.0.0.0:";
  if (bound_endpoint.starts_with(any)) return "tcp://127.0.0.1:" + bound_endpoint.substr(any.size());
  return bound_endpoint;
}

}  // namespace korvane::test_support
