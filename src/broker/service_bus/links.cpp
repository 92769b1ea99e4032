/*
 * Makes the DEALER of a peer link together with a monitor that tells when its connection is up.
 * Options and identity are set first, then the monitor is attached, and the connect comes last.
 * Afterwards the owner sends without waiting and drains the monitor to learn of a new connection.
 * Failures while a link is made carry the name of their step, and the sockets made until then
 * close by themselves.
 */
#include "broker/service_bus/links.hpp"

#include <fmt/format.h>
#include <zmq.h>

#include <cstring>

#include "broker/router_bus_thread.hpp"
#include "broker/service_bus/federation_ids.hpp"
#include "common/uuid.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::broker::service_bus {
namespace {

using errors::Error;
using errors::Result;

// Reads zmq_errno straight after the failed call, before another library call can replace it.
Result<void> set_option(zmq::socket_ref socket, int option, const void* value, std::size_t size,
                        std::string_view context) {
  if (zmq_setsockopt(socket.handle(), option, value, size) != 0) {
    return std::unexpected(Error::from_zmq(zmq_errno()).context(std::string(context)));
  }
  return {};
}

Result<void> set_int(zmq::socket_ref socket, int option, int value, std::string_view context) {
  return set_option(socket, option, &value, sizeof value, context);
}

// The C++ wrapper's constructor throws, so the exception is turned into a Result here and callers
// see one kind of error.
Result<zmq::socket_t> make_socket(zmq::context_t& context, zmq::socket_type type, std::string_view what) {
  try {
    return zmq::socket_t(context, type);
  } catch (const zmq::error_t& e) {
    return std::unexpected(Error::from_zmq(e.num()).context(std::string(what)));
  }
}

Result<void> configure_dealer(zmq::socket_ref socket, std::string_view own_id, std::int32_t snd_hwm,
                              std::int32_t rcv_hwm) {
  if (auto r = apply_low_latency_options(socket, snd_hwm, rcv_hwm); !r) return r;
  const std::string identity = std::string(kFedIdentityPrefix) + std::string(own_id);
  // The routing id takes effect only for connections made after it is set, so this has to precede
  // the connect. The peer's ROUTER then sees this broker under the same name after each reconnect.
  return set_option(socket, ZMQ_ROUTING_ID, identity.data(), identity.size(), "set federation identity");
}

// A PAIR that receives the handshakes of the DEALER's connections. The
// monitor's endpoint is private to this link.
Result<zmq::socket_t> watch_connections(zmq::context_t& context, zmq::socket_ref dealer) {
  // Inproc names are shared by the whole context, so a fresh UUID keeps the monitors of several
  // links apart.
  const std::string endpoint = "inproc://korvane-service-link-events/" + common::uuid_v4_simple();
  // Only completed handshakes are asked for. A bare TCP connection would be too early, as the peer
  // cannot yet receive messages.
  if (zmq_socket_monitor(dealer.handle(), endpoint.c_str(), ZMQ_EVENT_HANDSHAKE_SUCCEEDED) != 0) {
    return std::unexpected(Error::from_zmq(zmq_errno()).context("monitor federation DEALER"));
  }
  auto events = make_socket(context, zmq::socket_type::pair, "create federation monitor PAIR");
  if (!events) return events;
  if (auto r = set_int(*events, ZMQ_LINGER, 0, "set linger"); !r) return std::unexpected(r.error());
  if (zmq_connect(events->handle(), endpoint.c_str()) != 0) {
    return std::unexpected(Error::from_zmq(zmq_errno()).context("connect federation monitor PAIR"));
  }
  return events;
}

}  // namespace

Result<PeerLink> connect_peer(zmq::context_t& context, std::string_view endpoint, std::string_view own_id,
                              std::string_view peer_id, std::int32_t snd_hwm, std::int32_t rcv_hwm) {
  auto dealer = make_socket(context, zmq::socket_type::dealer, "create federation DEALER");
  if (!dealer) return std::unexpected(dealer.error());
  if (auto r = configure_dealer(*dealer, own_id, snd_hwm, rcv_hwm); !r) return std::unexpected(r.error());
  // The monitor goes on before the connect, so the first handshake is seen.
  auto events = watch_connections(context, *dealer);
  if (!events) return std::unexpected(events.error());
  const std::string target(endpoint);
  if (zmq_connect(dealer->handle(), target.c_str()) != 0) {
    return std::unexpected(
        Error::from_zmq(zmq_errno()).context(fmt::format("connect federation DEALER to {}", target)));
  }
  // Moving a socket_t hands over the same underlying socket, so the options, connection and
  // monitor set up above stay in force.
  PeerLink link{peer_id.empty() ? std::nullopt : std::optional<std::string>(peer_id), std::move(*dealer), {},
                std::move(*events), false};
  return link;
}

void learn_peer_broker_id(std::vector<PeerLink>& links, std::string_view id) {
  for (const PeerLink& link : links) {
    // An unset peer id compares unequal to any text, so unnamed links pass this search and are
    // filled only by the loop below.
    if (link.peer_id == id) return;
  }
  for (PeerLink& link : links) {
    if (!link.peer_id) {
      link.peer_id = std::string(id);
      return;
    }
  }
}

bool send_on_link(PeerLink& link, std::span<const std::string_view> parts) {
  return zmq_helpers::send_parts(link.socket, parts, ZMQ_DONTWAIT).has_value();
}

bool take_reconnected(PeerLink& link) {
  bool reconnected = false;
  for (;;) {
    auto event = zmq_helpers::recv_multipart(link.events, ZMQ_DONTWAIT);
    // Any failed read ends the drain, the would-block of an empty queue being the usual one.
    // Several handshakes waiting together give a single true.
    if (!event) return reconnected;
    // First frame: the event number (16 bits) and its value (32 bits).
    if (event->empty() || (*event)[0].size() < sizeof(std::uint16_t)) continue;
    std::uint16_t number = 0;
    // Copied out because the frame's bytes need not be aligned for a 16-bit read.
    std::memcpy(&number, (*event)[0].data(), sizeof number);
    if (number == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) reconnected = true;
  }
}

}  // namespace korvane::broker::service_bus
