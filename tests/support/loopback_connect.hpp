// A blocking TCP connection to a port on 127.0.0.1, for tests that speak to
// a server byte by byte.
#pragma once

#include <cstdint>

namespace korvane::test {

// The connected descriptor (close-on-exec), or -1.
int connect_loopback(std::uint16_t port);

}  // namespace korvane::test
