/*
 * Decides whether a Host header value names this machine by reducing it to either 16 address bytes
 * or a normalised name, and looking that up in what the constructor gathered. The name list and
 * the extra addresses never change after construction and are read without a lock. The interface
 * list and the resolver's answer can change later, each under a mutex of its own. Text that parses
 * as an address is compared only with addresses, all other text only with names.
 */
#include "ws_gateway/local_hosts.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "ws_gateway/detached_thread.hpp"

namespace korvane::ws_gateway {
namespace {

// Without this pause, requests naming foreign addresses would each walk the interface list while
// holding the mutex.
constexpr std::chrono::seconds kInterfaceReread{1};

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned because std::tolower is undefined for negative values, which a plain
  // char above 0x7f can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A name as it is compared: lower case, without a trailing dot.
std::string comparable(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return lower(name);
}

// The host part of a Host header value: "[v6]:port" gives "v6", "name:port"
// gives "name".
std::string_view strip_port(std::string_view host) {
  // "[::1]:80" has its bracket at 4, so three characters from 1 on give "::1". An unclosed bracket
  // gives an empty view, which callers treat as no host.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    return close == std::string_view::npos ? std::string_view() : host.substr(1, close - 1);
  }
  const auto colon = host.find(':');
  // Only a single colon marks a port. Two or more mean an IPv6 literal without brackets, so "::1"
  // is returned whole.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return host.substr(0, colon);
  }
  return host;
}

// An IP address as IPv6 bytes (an IPv4 one mapped), or nothing when `text`
// is no address. A zone ("%eth0") is dropped.
std::optional<LocalHosts::Address> parse_address(std::string_view text) {
  text = text.substr(0, text.find('%'));
  // inet_pton needs a terminated string and `text` is only a view. The zeroed array and the length
  // test below leave at least one zero at the end.
  std::array<char, INET6_ADDRSTRLEN + 1> plain{};
  if (text.size() >= plain.size()) return std::nullopt;
  std::memcpy(plain.data(), text.data(), text.size());
  LocalHosts::Address out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, plain.data(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, sizeof v4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, plain.data(), &v6) != 1) return std::nullopt;
  std::memcpy(out.data(), &v6, out.size());
  return out;
}

bool loopback_or_unspecified(const LocalHosts::Address& address) {
  static constexpr LocalHosts::Address kUnspecified{};
  static constexpr LocalHosts::Address kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr LocalHosts::Address kMappedUnspecified{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  const bool mapped = std::all_of(address.begin(), address.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                      address[10] == 0xff && address[11] == 0xff;
  return address == kUnspecified || address == kLoopback6 || address == kMappedUnspecified ||
         (mapped && address[12] == 127);
}

std::vector<LocalHosts::Address> read_interface_addresses() {
  std::vector<LocalHosts::Address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (entry->ifa_addr == nullptr) continue;
    LocalHosts::Address address{};
    if (entry->ifa_addr->sa_family == AF_INET) {
      // Same mapped layout as in parse_address, since the two results are compared with ==.
      address[10] = address[11] = 0xff;
      std::memcpy(address.data() + 12, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(address);
  }
  ::freeifaddrs(list);
  return out;
}

std::string host_name() {
  std::array<char, 256> name{};
  // The last byte is kept out of the call, so a name cut short is still terminated. A failure
  // gives an empty name, and the constructor then adds only "localhost" and the extras.
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

}  // namespace

// The fully qualified name, once the resolver answered; shared with the
// thread that asks it, which may outlive the hosts.
struct LocalHosts::Names {
  std::mutex mutex;
  std::string fully_qualified;
};

std::shared_ptr<LocalHosts> LocalHosts::create(std::vector<std::string> extra) {
  return std::shared_ptr<LocalHosts>(new LocalHosts(std::move(extra)));
}

LocalHosts::LocalHosts(std::vector<std::string> extra) : resolved_(std::make_shared<Names>()) {
  names_.push_back("localhost");
  const std::string name = comparable(host_name());
  if (!name.empty()) {
    // "Box.example.org" is stored as "box.example.org", "box" and "box.local".
    const std::string bare = name.substr(0, name.find('.'));
    for (const std::string& known : {name, bare, bare + ".local"}) names_.push_back(known);
    (void)spawn_detached("ws-host-names", [name, resolved = resolved_] {
      addrinfo hints{};
      hints.ai_flags = AI_CANONNAME;
      addrinfo* found = nullptr;
      if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return;
      if (found->ai_canonname != nullptr) {
        // Taken only to store the answer; held during the lookup it would block knows() for as
        // long as the resolver takes.
        std::lock_guard lock(resolved->mutex);
        resolved->fully_qualified = comparable(found->ai_canonname);
      }
      ::freeaddrinfo(found);
    });
  }
  for (const std::string& host : extra) {
    const std::string_view bare = strip_port(host);
    if (bare.empty()) continue;
    if (auto address = parse_address(bare)) {
      extra_addresses_.push_back(*address);
    } else {
      names_.push_back(comparable(bare));
    }
  }
  interface_addresses_ = read_interface_addresses();
  interfaces_read_at_ = std::chrono::steady_clock::now();
}

bool LocalHosts::knows(std::string_view host, std::string_view arrived_at) const {
  const std::string_view bare = strip_port(host);
  if (bare.empty()) return false;
  if (auto address = parse_address(bare)) return knows_address(*address, arrived_at);
  const std::string name = comparable(bare);
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
  std::lock_guard lock(resolved_->mutex);
  // The test for empty matters: a host of "." compares as an empty name and would otherwise match
  // until the resolver has answered.
  return !resolved_->fully_qualified.empty() && resolved_->fully_qualified == name;
}

bool LocalHosts::knows_address(const Address& address, std::string_view arrived_at) const {
  // An `arrived_at` that does not parse gives no value, which equals no address.
  if (loopback_or_unspecified(address) || parse_address(arrived_at) == address) return true;
  if (std::find(extra_addresses_.begin(), extra_addresses_.end(), address) != extra_addresses_.end()) return true;
  std::lock_guard lock(mutex_);
  const auto known = [&] {
    return std::find(interface_addresses_.begin(), interface_addresses_.end(), address) != interface_addresses_.end();
  };
  if (known()) return true;
  const auto now = std::chrono::steady_clock::now();
  // An address added to an interface just after a read can therefore be refused for up to a
  // second.
  if (now - interfaces_read_at_ < kInterfaceReread) return false;
  interface_addresses_ = read_interface_addresses();
  interfaces_read_at_ = now;
  // The lambda captures by reference, so this second call searches the fresh list.
  return known();
}

std::optional<std::string> LocalHosts::host_of_origin(std::string_view origin) {
  const auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view authority = origin.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  authority = authority.substr(authority.find('@') == std::string_view::npos ? 0 : authority.find('@') + 1);
  const std::string_view host = strip_port(authority);
  if (host.empty()) return std::nullopt;
  // strip_port took the brackets off, so an IPv6 literal gets them back.
  return authority.starts_with('[') ? "[" + std::string(host) + "]" : std::string(host);
}

}  // namespace korvane::ws_gateway
