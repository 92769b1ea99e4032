/*
 * Picks the host that clients are told to connect to. A usable explicit host wins; otherwise the
 * kernel is asked which local address it would use towards the outside, and loopback is the last
 * resort. A failed socket call is not reported, it only means that no address was found.
 */
#include "discovery/announce.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace korvane::discovery::net {

namespace {

// Connecting a UDP socket sends nothing; it only makes the kernel pick the
// route, and with it the local address, towards this public address.
constexpr const char* kRouteProbeAddress = "8.8.8.8";
constexpr std::uint16_t kRouteProbePort = 80;

std::optional<std::string> default_route_ipv4() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(kRouteProbePort);
  ::inet_pton(AF_INET, kRouteProbeAddress, &probe.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The order matters: connect() makes the kernel choose the source address, and only then can
  // getsockname() read it. The chain stops at the first failure and still reaches close().
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&probe), sizeof probe) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    const std::uint32_t addr = ntohl(local.sin_addr.s_addr);
    char text[INET_ADDRSTRLEN] = {};
    if ((addr >> 24) != 127 && addr != 0 && ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
      result = text;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

std::string resolve_advertise_host(const std::optional<std::string>& explicit_host) {
  if (explicit_host && !explicit_host->empty() && *explicit_host != "*" && *explicit_host != "0.0.0.0") {
    return *explicit_host;
  }
  return default_route_ipv4().value_or("127.0.0.1");
}

}  // namespace korvane::discovery::net
