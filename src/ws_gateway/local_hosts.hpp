// The hosts a request to this broker may name in its Host header: the
// addresses of this machine (loopback and unspecified ones included, and the
// address the connection arrived at), "localhost", this machine's host name
// bare, fully qualified or with ".local", and the extra names the broker is
// known by (its advertise host, the hosts of its configured origins).
//
// A page whose own name was made to resolve to this machine (DNS rebinding)
// names that site in its Host header, which is none of these, so its
// requests never reach a route. Names compare without regard to case and
// with a trailing dot ignored; the port plays no part.
//
// The fully qualified name is looked up once, on a thread of its own, so
// that a slow resolver never holds the server; until it answers the name is
// not known. The interface addresses are read again, at most once a second,
// when an address is not among those last read.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::ws_gateway {

class LocalHosts {
 public:
  // An IP address as the 16 bytes of IPv6, an IPv4 address mapped.
  using Address = std::array<unsigned char, 16>;

  // `extra`: names or addresses beside the machine's own; empty ones are
  // ignored.
  static std::shared_ptr<LocalHosts> create(std::vector<std::string> extra);

  // True when `host` (a Host header value, with or without a port) names
  // this machine. `arrived_at` is the local address of the connection.
  bool knows(std::string_view host, std::string_view arrived_at) const;

  // The host of an origin or URL ("http://name:80" gives "name", "[::1]"
  // for an IPv6 literal), or nothing when it has none.
  static std::optional<std::string> host_of_origin(std::string_view origin);

 private:
  struct Names;
  explicit LocalHosts(std::vector<std::string> extra);
  bool knows_address(const Address& address, std::string_view arrived_at) const;

  std::vector<std::string> names_;
  std::vector<Address> extra_addresses_;
  std::shared_ptr<Names> resolved_;
  mutable std::mutex mutex_;
  mutable std::vector<Address> interface_addresses_;
  mutable std::chrono::steady_clock::time_point interfaces_read_at_;
};

}  // namespace korvane::ws_gateway
