// SocketAddress: an IP address and a port, as the API listener binds it.
// Parsed from "a.b.c.d:port" or "[ipv6]:port"; host names are refused.
// The address is kept in its canonical text form ("0.0.0.0", "::1") so that
// a listener can hand it to any resolver without reparsing our own type.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::broker::parse_config {

class SocketAddress {
 public:
  // Fails with "invalid socket address syntax".
  static std::expected<SocketAddress, std::string> parse(std::string_view text);

  // 0.0.0.0 with the given port.
  static SocketAddress any_v4(std::uint16_t port);

  const std::string& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  bool is_v6() const { return v6_; }

  // "0.0.0.0:15570", "[::]:15570".
  std::string to_string() const;

  bool operator==(const SocketAddress&) const = default;

 private:
  SocketAddress(std::string ip, bool v6, std::uint16_t port) : ip_(std::move(ip)), v6_(v6), port_(port) {}

  std::string ip_;
  bool v6_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace korvane::broker::parse_config
