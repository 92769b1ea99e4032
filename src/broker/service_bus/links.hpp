// PeerLink: this broker's DEALER connection to one federation peer's service
// backend. To the peer the link is one worker, with the routing identity
// "fed/" and this broker's id, that serves every service announced over it.
// The link remembers what it announced (so only changes are sent), and
// watches its own connection: a link that (re)connects has to announce
// everything again, since the peer at the other end may be a new process
// that has never heard of it.
// Links belong to the federated loop's thread; every send on one is made
// without waiting, and a failure loses only those frames.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "errors/error.hpp"

namespace korvane::broker::service_bus {

// What a peer was told about one service: the broker whose own worker
// serves it and the path the announcement has travelled.
struct Advertisement {
  std::string origin;
  std::string hops;

  bool operator==(const Advertisement&) const = default;
};

struct PeerLink {
  // Configured, or learned from the peer's own link; never changes once set.
  std::optional<std::string> peer_id;
  zmq::socket_t socket;
  std::map<std::string, Advertisement, std::less<>> advertised;
  // The link's connection events (a PAIR on the DEALER's monitor).
  zmq::socket_t events;
  // Announce every service again at the next synchronisation, changed or
  // not: set when the link (re)connects and by the periodic refresh.
  bool reannounce = false;
};

// A DEALER with linger 0, the two marks, immediate on and the identity
// "fed/{own_id}", connected (in the background) to `endpoint`. An empty
// `peer_id` leaves the link's peer unknown. Errors carry the failed step
// ("set linger", "connect federation DEALER to {}", ...).
errors::Result<PeerLink> connect_peer(zmq::context_t& context, std::string_view endpoint, std::string_view own_id,
                                      std::string_view peer_id, std::int32_t snd_hwm, std::int32_t rcv_hwm);

// Gives `id` to the first link without a peer id, unless a link has it
// already. A guess when several peers are unnamed: configured ids avoid it.
void learn_peer_broker_id(std::vector<PeerLink>& links, std::string_view id);

// Queues one message on the link without waiting; false when it could not
// (not connected yet, queue full).
bool send_on_link(PeerLink& link, std::span<const std::string_view> parts);

// Reads the link's pending connection events; true when a connection to the
// peer completed its handshake since the last call.
bool take_reconnected(PeerLink& link);

}  // namespace korvane::broker::service_bus
