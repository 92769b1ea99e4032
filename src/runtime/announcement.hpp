// How a node's options take in what it learnt from a broker's discovery
// document: for the options' transport every bus endpoint still unset is
// filled from the announcement, and one the caller gave is never changed
// ("tcp" takes the advertise host as the node's host; "ws" fills ws_url
// from the API URL). The API URL is filled when unset and announced.
#pragma once

#include <expected>

#include "discovery/http.hpp"
#include "errors/bus_error.hpp"
#include "runtime/node_options.hpp"

namespace korvane::runtime {

// The filled options, or the first Protocol failure ("discovery apply:
// unknown transport {}", "discovery announce has no ..."); on failure the
// options given are gone.
std::expected<NodeOptions, errors::BusError> apply_announcement(const discovery::BrokerAnnouncement& announcement,
                                                                NodeOptions options);

}  // namespace korvane::runtime
