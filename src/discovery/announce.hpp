// The two ends of discovery outside the HTTP exchange: a node applies a
// BrokerAnnouncement to its NodeOptions (BrokerAnnouncement::apply, declared
// with the record in discovery/http.hpp and defined beside this header), and
// a broker picks the host it tells its clients to connect to.
#pragma once

#include <optional>
#include <string>

#include "discovery/http.hpp"

namespace korvane::discovery::net {

// An explicit host other than "", "*" and "0.0.0.0" as given; else the local
// IPv4 address of the default route, or "127.0.0.1" when there is none.
std::string resolve_advertise_host(const std::optional<std::string>& explicit_host);

}  // namespace korvane::discovery::net
