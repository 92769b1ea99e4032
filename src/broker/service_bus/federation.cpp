/*
 * Wraps one run of the service loop in the making and closing of its sockets. The broker's id is
 * settled first, then a link to each configured peer is connected under it, and the loop runs over
 * those links and the two bound sockets until it returns. A link that cannot be made skips both
 * the notice and the loop. Either way control reaches the same closing steps, and the stored
 * outcome is returned after them.
 */
#include "broker/service_bus/federation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "broker/peer_send.hpp"
#include "broker/service_bus/links.hpp"
#include "broker/service_bus/loop.hpp"
#include "common/uuid.hpp"

namespace korvane::broker::service_bus::bridge {
namespace {

using errors::Result;

Result<std::vector<PeerLink>> connect_peers(zmq::context_t& context, const ServiceBusConfig& config,
                                            const std::string& own_id) {
  std::vector<PeerLink> links;
  links.reserve(config.peers.size());
  for (const ServicePeer& peer : config.peers) {
    auto link = connect_peer(context, peer.endpoint, own_id, peer.broker_id,
                             router_send_hwm(config.snd_hwm), router_send_hwm(config.rcv_hwm));
    // One failed peer gives up the whole set: the links made so far close as the vector goes out
    // of scope.
    if (!link) return std::unexpected(link.error());
    links.push_back(std::move(*link));
  }
  return links;
}

void print_notice(const std::string& own_id, std::size_t peers) {
  fmt::print(stdout, "service_bus_broker federation enabled\n  broker_id: {}\n  peers: {}\n", own_id, peers);
  // Output to a pipe or file is buffered, so without the flush the notice could stay unseen while
  // the loop runs.
  std::fflush(stdout);
}

}  // namespace

Result<void> run_federated(const std::shared_ptr<zmq::context_t>& context, zmq::socket_t frontend,
                           zmq::socket_t backend, const ServiceBusConfig& config, const std::atomic<bool>& shutdown,
                           const std::shared_ptr<ServiceMetrics>& metrics) {
  const std::string own_id = config.broker_id.empty() ? common::uuid_v4_hyphenated() : config.broker_id;
  Result<void> outcome;
  if (auto links = connect_peers(*context, config, own_id); !links) {
    outcome = std::unexpected(links.error());
  } else {
    print_notice(own_id, links->size());
    outcome = run_service_loop(frontend, backend, *links, config, own_id, shutdown, metrics.get());
    // Links first, then the broker's own sockets; linger 0 drops what they
    // still hold.
    links->clear();
  }
  // Closed here on every path, so the context is never left waiting on them.
  backend.close();
  frontend.close();
  return outcome;
}

}  // namespace korvane::broker::service_bus::bridge
