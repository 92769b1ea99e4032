// Address arithmetic of the broker start: connect forms for the broker's own
// in-process clients, the HTTP URL of a listen address, the alias list of
// the ready banner, and socket-address text forms.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "broker/parse_config/socket_address.hpp"
#include "discovery/document.hpp"

namespace korvane::broker::handle {

using parse_config::SocketAddress;

// The address as the socket calls take it; its length through `len`.
sockaddr_storage to_sockaddr(const SocketAddress& address, socklen_t& len);
SocketAddress from_sockaddr(const sockaddr_storage& storage);

// "tcp://0.0.0.0:" and "tcp://*:" become "tcp://127.0.0.1:"; anything else
// is returned unchanged.
std::string bind_to_connect(std::string_view endpoint);

// "http://{host}:{port}", a wildcard address becoming the loopback one.
std::string connect_url_for_listen(const SocketAddress& address);

// The API URL that the discovery document gives clients elsewhere:
// "http://{advertise host}:{port}" for a wildcard listener, whose own address
// nobody can connect to, and when `name_advertise_host` holds (the console
// serves the document and the advertise host was given, not guessed); else
// the URL of the address it bound, the one address known to reach it.
std::string advertised_api_url(const SocketAddress& bound, std::string_view advertise_host, bool name_advertise_host);

// The origins of the pages the API port serves, as a browser names them:
// "http://{host}:{port}" for the bound host, the advertise host (when not
// empty) and the loopback names.
std::vector<std::string> own_origins(const SocketAddress& bound, std::string_view advertise_host);

// The TCP endpoint, then the IPC and in-process aliases the document names,
// joined by two spaces.
std::string transport_aliases(std::string_view tcp_endpoint, std::string_view bus_name,
                              const discovery::DiscoverResponse& document);

// The ready banner printed at the end of a successful start.
std::string ready_banner(const discovery::DiscoverResponse& document);

}  // namespace korvane::broker::handle
