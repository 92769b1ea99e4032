// Federation options as the Python keyword entry gives them: a broker id and
// three lists of peer texts, applied in that order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "broker/parse_config/config.hpp"
#include "errors/error.hpp"

namespace korvane::broker::parse_config {

// A non-empty broker id goes to all three buses; then every message, service
// and action peer is parsed and appended to its bus, in list order. A bad
// message peer stops with "invalid message peer {}" around the parser's
// error; the peers appended before it stay, and the caller discards the
// configuration.
errors::Result<void> apply_federation_opts(KorvaneConfig& config, const std::optional<std::string>& broker_id,
                                           const std::vector<std::string>& message_peers,
                                           const std::vector<std::string>& service_peers,
                                           const std::vector<std::string>& action_peers);

}  // namespace korvane::broker::parse_config
