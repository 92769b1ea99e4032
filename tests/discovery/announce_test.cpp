/*
 * Checks that a host given explicitly is advertised verbatim, while a wildcard resolves to the
 * same IPv4 address as giving no host at all.
 */
#include "discovery/announce.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvane::discovery {
namespace {

TEST(ResolveAdvertiseHost, KeepsAnExplicitHostAsGiven) {
  for (const char* host : {"10.0.0.7", "::", " 0.0.0.0", "example.org"}) {
    EXPECT_EQ(net::resolve_advertise_host(std::string(host)), host);
  }
}

TEST(ResolveAdvertiseHost, WildcardsAndNothingGiveTheDefaultRouteAddressOrLoopback) {
  const std::string resolved = net::resolve_advertise_host(std::nullopt);
  in_addr addr{};
  ASSERT_EQ(inet_pton(AF_INET, resolved.c_str(), &addr), 1) << resolved;
  const std::uint32_t host_order = ntohl(addr.s_addr);
  if (resolved != "127.0.0.1") {
    EXPECT_NE(host_order >> 24, 127u) << resolved;
    EXPECT_NE(host_order, 0u) << resolved;
  }
  for (const char* wildcard : {"", "*", "0.0.0.0"}) {
    EXPECT_EQ(net::resolve_advertise_host(std::string(wildcard)), resolved) << '"' << wildcard << '"';
  }
}

}  // namespace
}  // namespace korvane::discovery
