// The broker's end of discovery outside the HTTP exchange: the host it tells
// its clients to connect to. The node's end, filling its options from an
// announcement, is the runtime's (runtime/announcement.hpp).
#pragma once

#include <optional>
#include <string>

namespace korvane::discovery::net {

// An explicit host other than "", "*" and "0.0.0.0" as given; else the local
// IPv4 address of the default route, or "127.0.0.1" when there is none.
std::string resolve_advertise_host(const std::optional<std::string>& explicit_host);

}  // namespace korvane::discovery::net
