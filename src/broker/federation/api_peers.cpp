/*
 * Resolves the peers one after another through their discovery documents and appends the results
 * to the three bus configurations, stopping at the first failure.
 */
#include "broker/federation/api_peers.hpp"

#include <fmt/format.h>

#include <chrono>

#include "discovery/http.hpp"

namespace korvane::broker::federation {

errors::Result<void> apply_api_peers(parse_config::KorvaneConfig& config, const std::vector<std::string>& peers) {
  for (const std::string& peer : peers) {
    const std::string base = discovery::http::normalize_api_base(peer);
    auto document = discovery::http::fetch_discover(base, std::chrono::seconds(3));
    if (!document) {
      return std::unexpected(errors::Error::from(document.error())
                                 .context(fmt::format("resolve peer from API {}", base))
                                 .context(fmt::format("invalid --peer {}", peer)));
    }
    // Nothing is appended until the document has arrived, so a failing peer adds to none of the
    // lists, while peers resolved before it stay in the configuration.
    config.message.peers.push_back(MessagePeer{document->message_xpub, document->message_xsub});
    config.service.peers.push_back(ServicePeer{document->service_backend, document->broker_id});
    config.action.peers.push_back(ActionPeer{document->action_backend, document->broker_id});
  }
  return {};
}

}  // namespace korvane::broker::federation
