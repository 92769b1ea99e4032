// Federation links of the action broker: one DEALER socket per configured
// peer, connected to that peer's action backend under the routing identity
// "fed/" + this broker's id, so that on the peer the link stands for
// everything this broker advertises, like one worker. A link also remembers
// what it last told its peer successfully, so advertisements are sent as
// differences. Links are owned by the federated loop's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include "broker/worker_registry.hpp"
#include "errors/error.hpp"

namespace korvane::broker::action_bus {

struct Advertised {
  std::string origin;
  std::string hops;

  bool operator==(const Advertised&) const = default;
};

struct PeerLink {
  std::optional<std::string> peer_id;  // configured, or learned from the first peer that speaks
  zmq::socket_t socket;
  WorkerRegistry::Map<Advertised> advertised;
};

}  // namespace korvane::broker::action_bus

namespace korvane::broker::action_bus::bridge::remote {

// A DEALER with linger 0, the two marks, immediate and the identity "fed/" + `own_id`, connected to `endpoint`. An empty
// `peer_id` leaves the peer unknown until it speaks.
errors::Result<PeerLink> connect_peer(zmq::context_t& context, std::string_view endpoint, std::string_view own_id,
                                      std::string_view peer_id, std::int32_t snd_hwm, std::int32_t rcv_hwm);

// The link whose peer is `peer_id`; else the first link with no peer yet,
// which adopts `peer_id` for good; else none.
std::optional<std::size_t> learn_peer_broker_id(std::vector<PeerLink>& links, std::string_view peer_id);

}  // namespace korvane::broker::action_bus::bridge::remote
