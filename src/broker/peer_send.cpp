#include "broker/peer_send.hpp"

#include <zmq.h>

#include <cerrno>

namespace korvane::broker {

errors::Result<void> apply_router_delivery(zmq::socket_ref socket) {
  const int mandatory = 1;
  if (zmq_setsockopt(socket.handle(), ZMQ_ROUTER_MANDATORY, &mandatory, sizeof mandatory) != 0) {
    return std::unexpected(errors::Error::from_zmq(zmq_errno()).context("set router mandatory"));
  }
  const int wait = static_cast<int>(kRouterSendWait.count());
  if (zmq_setsockopt(socket.handle(), ZMQ_SNDTIMEO, &wait, sizeof wait) != 0) {
    return std::unexpected(errors::Error::from_zmq(zmq_errno()).context("set sndtimeo"));
  }
  return {};
}

errors::Result<void> send_to_peer(zmq::socket_ref socket, zmq_helpers::Frames frames, const char* context) {
  auto sent = zmq_helpers::send_multipart(socket, frames);
  if (sent) return {};
  const int e = sent.error().zmq_errno();
  if (e == EHOSTUNREACH || e == EAGAIN) return {};
  return std::unexpected(errors::Error::from(sent.error()).context(context));
}

}  // namespace korvane::broker
