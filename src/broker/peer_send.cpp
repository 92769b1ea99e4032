#include "broker/peer_send.hpp"

#include <zmq.h>

#include <cerrno>

#include "common/log.hpp"
#include "common/text.hpp"

namespace korvane::broker {

namespace {
constexpr std::string_view kLogTarget = "korvane::broker";
}  // namespace

errors::Result<void> apply_router_delivery(zmq::socket_ref socket) {
  const int mandatory = 1;
  if (zmq_setsockopt(socket.handle(), ZMQ_ROUTER_MANDATORY, &mandatory, sizeof mandatory) != 0) {
    return std::unexpected(errors::Error::from_zmq(zmq_errno()).context("set router mandatory"));
  }
  return {};
}

errors::Result<SendOutcome> send_to_peer(zmq::socket_ref socket, zmq_helpers::Frames& frames, const char* context) {
  auto sent = zmq_helpers::send_multipart(socket, frames, ZMQ_DONTWAIT);
  if (sent) return SendOutcome::Sent;
  const int e = sent.error().zmq_errno();
  if (e == EHOSTUNREACH) return SendOutcome::Gone;
  if (e == EAGAIN) return SendOutcome::Full;
  return std::unexpected(errors::Error::from(sent.error()).context(context));
}

void DropLog::dropped(std::string_view peer, std::string_view kind) {
  if (stalled_.size() >= kMaxPeers) stalled_.clear();
  if (!stalled_.emplace(peer).second) return;
  KORVANE_WARN(kLogTarget,
               "{}: peer {} does not read (its pipe is full): dropping this {} and what follows for it until it "
               "reads again",
               what_, common::debug_quote(common::utf8_lossy(peer)), kind);
}

void DropLog::forget(std::string_view peer) {
  if (auto it = stalled_.find(std::string(peer)); it != stalled_.end()) stalled_.erase(it);
}

}  // namespace korvane::broker
