/*
 * Writes the broker id and the parsed peers into the bus parts of a configuration, adding to peers
 * already there rather than replacing them.
 */
#include "broker/parse_config/federation_opts.hpp"

#include <fmt/core.h>

#include <utility>

#include "broker/parse_config/peers.hpp"

namespace korvane::broker::parse_config {

errors::Result<void> apply_federation_opts(KorvaneConfig& config, const std::optional<std::string>& broker_id,
                                           const std::vector<std::string>& message_peers,
                                           const std::vector<std::string>& service_peers,
                                           const std::vector<std::string>& action_peers) {
  // An empty id counts as none: the ids already in the configuration stay as they are.
  if (broker_id && !broker_id->empty()) {
    config.message.broker_id = config.service.broker_id = config.action.broker_id = *broker_id;
  }
  for (const std::string& text : message_peers) {
    auto peer = message_peer_from_xpub(text);
    if (!peer) return std::unexpected(std::move(peer.error()).context(fmt::format("invalid message peer {}", text)));
    config.message.peers.push_back(std::move(*peer));
  }
  // No error path here: these two parsers return a peer for whatever text they get, so only the
  // message loop above can fail.
  for (const std::string& text : service_peers) config.service.peers.push_back(service_peer_from_backend(text));
  for (const std::string& text : action_peers) config.action.peers.push_back(action_peer_from_backend(text));
  return {};
}

}  // namespace korvane::broker::parse_config
