/*
 * Converts socket addresses between their text and system forms, and derives from them the URLs
 * and the startup banner. The URL helpers depend on is_wildcard, because an address that listens
 * on all interfaces is no usable destination and needs a concrete host in its place. ready_banner
 * works from the discovery document alone and uses transport_aliases to put the ways to reach one
 * bus socket on one line.
 */
#include "broker/handle/addresses.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>


#include "transports/endpoints.hpp"

namespace korvane::broker::handle {

// The storage is larger than either address family needs, so len returns the size of the structure
// actually filled in. Ports are stored in network byte order.
sockaddr_storage to_sockaddr(const SocketAddress& address, socklen_t& len) {
  sockaddr_storage storage{};
  if (address.is_v6()) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address.ip().c_str(), &v6->sin6_addr);
    v6->sin6_port = htons(address.port());
    len = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    inet_pton(AF_INET, address.ip().c_str(), &v4->sin_addr);
    v4->sin_port = htons(address.port());
    len = sizeof(sockaddr_in);
  }
  return storage;
}

SocketAddress from_sockaddr(const sockaddr_storage& storage) {
  char host[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    // IPv6 text contains colons itself, so the brackets are needed to tell the port apart when the
    // string is parsed back.
    return *SocketAddress::parse(fmt::format("[{}]:{}", host, ntohs(v6->sin6_port)));
  }
  // Whatever is not AF_INET6 is read as IPv4, so callers must pass one of these two families.
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
  inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  return *SocketAddress::parse(fmt::format("{}:{}", host, ntohs(v4->sin_port)));
}

std::string bind_to_connect(std::string_view endpoint) {
  for (std::string_view wildcard : {"tcp://0.0.0.0:", "tcp://*:"}) {
    if (endpoint.starts_with(wildcard)) return fmt::format("tcp://127.0.0.1:{}", endpoint.substr(wildcard.size()));
  }
  return std::string(endpoint);
}

namespace {

// Compares the binary address rather than its text, so different spellings of the IPv6 unspecified
// address give the same answer.
bool is_wildcard(const SocketAddress& address) {
  socklen_t len = 0;
  const sockaddr_storage storage = to_sockaddr(address, len);
  if (address.is_v6()) return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
  return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr == htonl(INADDR_ANY);
}

}  // namespace

std::string connect_url_for_listen(const SocketAddress& address) {
  const bool unspecified = is_wildcard(address);
  if (address.is_v6()) {
    return fmt::format("http://{}:{}", unspecified ? "[::1]" : fmt::format("[{}]", address.ip()), address.port());
  }
  return fmt::format("http://{}:{}", unspecified ? std::string("127.0.0.1") : address.ip(), address.port());
}

std::string advertised_api_url(const SocketAddress& bound, std::string_view advertise_host, bool name_advertise_host) {
  // A concrete bound address is used as it is unless the caller insists on the advertised host.
  // With a wildcard the advertised host is used in either case.
  if (!name_advertise_host && !is_wildcard(bound)) return connect_url_for_listen(bound);
  return fmt::format("http://{}:{}", advertise_host, bound.port());
}

std::vector<std::string> own_origins(const SocketAddress& bound, std::string_view advertise_host) {
  std::vector<std::string> hosts{bound.is_v6() ? fmt::format("[{}]", bound.ip()) : bound.ip(), "localhost", "127.0.0.1",
                                 "[::1]"};
  if (!advertise_host.empty()) {
    // A colon without an opening bracket marks a bare IPv6 address, which a URL needs in brackets:
    // ::1 becomes [::1], while a host name or an already bracketed address stays as given.
    const bool bare_v6 = advertise_host.find(':') != std::string_view::npos && !advertise_host.starts_with('[');
    hosts.push_back(bare_v6 ? fmt::format("[{}]", advertise_host) : std::string(advertise_host));
  }
  std::vector<std::string> origins;
  for (const std::string& host : hosts) origins.push_back(fmt::format("http://{}:{}", host, bound.port()));
  return origins;
}

// The IPC and in-process aliases are optional in the document; one that is absent or empty is left
// out along with its separator.
std::string transport_aliases(std::string_view tcp_endpoint, std::string_view bus_name,
                              const discovery::DiscoverResponse& document) {
  std::string out(tcp_endpoint);
  if (document.ipc_dir && !document.ipc_dir->empty()) {
    out += "  " + transports::ipc_endpoint_in(*document.ipc_dir, bus_name);
  }
  if (document.inproc_prefix && !document.inproc_prefix->empty()) {
    out += "  " + transports::inproc_endpoint_with_prefix(*document.inproc_prefix, bus_name);
  }
  return out;
}

std::string ready_banner(const discovery::DiscoverResponse& document) {
  const auto line = [](std::string_view label, std::string_view value) {
    // Labels are padded to 16 characters after a two-space indent so that the values line up; a
    // longer label would push its value out of the column.
    return fmt::format("  {:<16}{}\n", label, value);
  };
  std::string out = fmt::format("korvane {} ready  id={}\n\n", KORVANE_VERSION, document.broker_id);
  if (document.console_url && !document.console_url->empty()) out += line("web console", *document.console_url);
  // Trailing slashes are cut from the view, not from the document, so that appending /ws does not
  // produce a double slash.
  std::string_view api = document.api_url;
  while (api.ends_with('/')) api.remove_suffix(1);
  out += line("ws", fmt::format("{}/ws", api));
  // The names cross over here: publishers connect to the XSUB side and subscribers to the XPUB
  // side.
  out += line("message pub", transport_aliases(document.message_xsub, transports::kMessageXsub, document));
  out += line("message sub", transport_aliases(document.message_xpub, transports::kMessageXpub, document));
  out += line("service client", transport_aliases(document.service_frontend, transports::kServiceFrontend, document));
  out += line("service worker", transport_aliases(document.service_backend, transports::kServiceBackend, document));
  out += line("action client", transport_aliases(document.action_frontend, transports::kActionFrontend, document));
  out += line("action worker", transport_aliases(document.action_backend, transports::kActionBackend, document));
  return out;
}

}  // namespace korvane::broker::handle
