// Federation peers named by their HTTP API address ("--peer HOST:PORT"):
// each is resolved once, through its discovery document, into one peer on
// each of the three buses, before anything of the broker starts.
#pragma once

#include <string>
#include <vector>

#include "broker/parse_config/config.hpp"
#include "errors/error.hpp"

namespace korvane::broker::federation {

// Appends, per peer in order, its message, service and action peer. The first
// peer that cannot be resolved fails with "invalid --peer {peer}" around
// "resolve peer from API {base}" around the discovery error.
errors::Result<void> apply_api_peers(parse_config::KorvaneConfig& config, const std::vector<std::string>& peers);

}  // namespace korvane::broker::federation
