/*
 * Settles the broker's id, connects one link per configured peer and then gives the thread to
 * run_action_loop, whose result it returns. Links keep the order of config.peers, so a peer's
 * position there is also its link index.
 */
#include "broker/action_bus/federation.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "broker/action_bus/links.hpp"
#include "broker/action_bus/loop.hpp"
#include "broker/peer_send.hpp"
#include "common/uuid.hpp"

namespace korvane::broker::action_bus::bridge {

errors::Result<void> run_federated(zmq::context_t& context, zmq::socket_t frontend, zmq::socket_t backend,
                                   const ActionBusConfig& config, const std::atomic<bool>& shutdown,
                                   ActionMetrics* metrics) {
  // An empty id is replaced by a fresh one on every start. The links and the loop must get the
  // same value.
  const std::string own_id = config.broker_id.empty() ? common::uuid_v4_hyphenated() : config.broker_id;
  std::vector<PeerLink> links;
  for (const ActionPeer& peer : config.peers) {
    // All of a peer's goals and cancels share the link's one pipe, and
    // nothing sent on it waits: it has the broker ROUTERs' room.
    auto link = remote::connect_peer(context, peer.endpoint, own_id, peer.broker_id,
                                     router_send_hwm(config.snd_hwm), router_send_hwm(config.rcv_hwm));
    // The first link that fails ends the start, and the links already made are destroyed with the
    // vector.
    if (!link) return std::unexpected(std::move(link.error()));
    links.push_back(std::move(*link));
  }
  fmt::print("action_bus_broker federation enabled\n  broker_id: {}\n  peers: {}\n", own_id, config.peers.size());
  std::fflush(stdout);
  return run_action_loop(frontend, backend, std::move(links), config, own_id, shutdown, metrics);
}

}  // namespace korvane::broker::action_bus::bridge
