/*
 * Converts between listener text and a numeric address with port. Parsing splits the text at the
 * port, checks both halves, and sends the host through inet_pton and inet_ntop, so different
 * spellings of one address end up equal. Every refusal gives the same message, and to_string puts
 * back the brackets that parsing took off.
 */
#include "broker/parse_config/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

namespace korvane::broker::parse_config {

namespace {

constexpr const char* kSyntax = "invalid socket address syntax";

// Digits only: a port takes no sign.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
  // check. Leading zeros count: 00080 is port 80, 000080 is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Canonical text of a numeric address of the family, or nothing.
std::optional<std::string> canonical_ip(int family, const std::string& text) {
  unsigned char raw[sizeof(in6_addr)];
  // The buffer has the size of an IPv6 address, which also holds the four bytes of an IPv4 one.
  if (::inet_pton(family, text.c_str(), raw) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (::inet_ntop(family, raw, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

}  // namespace

std::expected<SocketAddress, std::string> SocketAddress::parse(std::string_view text) {
  const bool v6 = text.starts_with('[');
  std::string_view host;
  std::string_view port_text;
  if (v6) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::unexpected(kSyntax);
    // [::1]:80 gives the host ::1 without brackets, as inet_pton expects it, and the port text 80.
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    // The first colon is enough: an IPv4 address has none, so a second one lands in the port text
    // and is refused there. An IPv6 address without brackets fails this way.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::unexpected(kSyntax);
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  const std::optional<std::uint16_t> port = parse_port(port_text);
  // inet_pton reads a C string: an embedded NUL would cut the host short.
  if (!port || host.find('\0') != std::string_view::npos) return std::unexpected(kSyntax);
  std::optional<std::string> ip = canonical_ip(v6 ? AF_INET6 : AF_INET, std::string(host));
  if (!ip) return std::unexpected(kSyntax);
  return SocketAddress(std::move(*ip), v6, *port);
}

SocketAddress SocketAddress::any_v4(std::uint16_t port) { return SocketAddress("0.0.0.0", false, port); }

std::string SocketAddress::to_string() const {
  const std::string port = std::to_string(port_);
  return v6_ ? "[" + ip_ + "]:" + port : ip_ + ":" + port;
}

}  // namespace korvane::broker::parse_config
