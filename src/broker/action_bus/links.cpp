/*
 * Opens the sockets of federation links and ties each link to one peer id. A link may start
 * without an id and is bound later, when a peer's message reaches the backend. From then on
 * callers refer to a link by its index in the vector.
 */
#include "broker/action_bus/links.hpp"

#include <fmt/format.h>
#include <zmq.h>

#include "broker/router_bus_thread.hpp"

namespace korvane::broker::action_bus::bridge::remote {

errors::Result<PeerLink> connect_peer(zmq::context_t& context, std::string_view endpoint, std::string_view own_id,
                                      std::string_view peer_id, std::int32_t snd_hwm, std::int32_t rcv_hwm) {
  std::optional<zmq::socket_t> socket;
  try {
    socket.emplace(context, zmq::socket_type::dealer);
  } catch (const zmq::error_t& e) {
    return std::unexpected(errors::Error::from_zmq(e.num()).context("create action federation DEALER"));
  }
  // Nothing sent on a link waits: what does not fit its pipe now is the
  // loop's to handle.
  if (auto r = apply_low_latency_options(*socket, snd_hwm, rcv_hwm); !r) return std::unexpected(std::move(r.error()));
  // Set before connecting, because ZeroMQ uses the identity only for connections made afterwards.
  // With own id "a" the peer sees the sender "fed/a".
  const std::string identity = fmt::format("fed/{}", own_id);
  if (zmq_setsockopt(socket->handle(), ZMQ_ROUTING_ID, identity.data(), identity.size()) != 0) {
    return std::unexpected(errors::Error::from_zmq(zmq_errno()).context("set federation identity"));
  }
  // The view need not end in a null byte, and zmq_connect reads a C string.
  const std::string target(endpoint);
  if (zmq_connect(socket->handle(), target.c_str()) != 0) {
    return std::unexpected(
        errors::Error::from_zmq(zmq_errno()).context(fmt::format("connect action federation DEALER to {}", target)));
  }
  return PeerLink{
      .peer_id = peer_id.empty() ? std::nullopt : std::optional<std::string>(std::string(peer_id)),
      .socket = std::move(*socket),
      .advertised = {},
  };
}

std::optional<std::size_t> learn_peer_broker_id(std::vector<PeerLink>& links, std::string_view peer_id) {
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (links[i].peer_id == peer_id) return i;
  }
  // Only after no link matched may an unbound one be claimed. With links {none, "b"}, peer "b"
  // gets index 1 and leaves link 0 free for another peer.
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (!links[i].peer_id) {
      links[i].peer_id = std::string(peer_id);
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace korvane::broker::action_bus::bridge::remote
