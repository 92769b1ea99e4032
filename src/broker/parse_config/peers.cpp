/*
 * Turns peer texts into the endpoints a bus link connects to. Each text first gets the missing
 * scheme and port; service and action peers are then done, after an optional id is split off. A
 * message peer goes on to have its port parsed, since its second endpoint is computed from it.
 */
#include "broker/parse_config/peers.hpp"

#include <fmt/core.h>

#include <string>
#include <utility>

#include "broker/parse_config/decimal.hpp"

namespace korvane::broker::parse_config {

namespace {

bool has_scheme(std::string_view text) { return text.find("://") != std::string_view::npos; }

std::string with_tcp_default(std::string_view text, std::uint16_t default_port) {
  if (has_scheme(text)) return std::string(text);
  if (text.find(':') != std::string_view::npos) return fmt::format("tcp://{}", text);
  return fmt::format("tcp://{}:{}", text, default_port);
}

// (broker id, endpoint text) of "[ID=]ENDPOINT". The "=" only separates an
// id when both sides are non-empty and the id is not part of a URL.
std::pair<std::string, std::string_view> split_peer_id(std::string_view text) {
  // Splits at the first "=": w1=hostB gives the id w1 and the endpoint hostB. The returned view
  // points into the argument, so it must not outlive it.
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {"", text};
  const std::string_view id = text.substr(0, eq);
  const std::string_view rest = text.substr(eq + 1);
  if (id.empty() || has_scheme(id) || rest.empty()) return {"", text};
  return {std::string(id), rest};
}

}  // namespace

errors::Result<MessagePeer> message_peer_from_xpub(std::string_view text) {
  const std::string xpub = with_tcp_default(text, kDefaultMessageXpubPort);
  constexpr std::string_view kTcp = "tcp://";
  if (!std::string_view(xpub).starts_with(kTcp)) {
    return std::unexpected(errors::Error(fmt::format("message peer must be tcp://\u2026, got {}", xpub)));
  }
  const std::string_view rest = std::string_view(xpub).substr(kTcp.size());
  std::string_view host;
  std::string_view port_text;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find("]:");
    if (close == std::string_view::npos) {
      return std::unexpected(errors::Error("invalid IPv6 peer endpoint (expected tcp://[addr]:port)"));
    }
    // The brackets stay in the host, because the XSUB endpoint below is put together from it:
    // [::1]:15561 gives [::1] and 15561.
    host = rest.substr(0, close + 1);
    port_text = rest.substr(close + 2);
  } else {
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(errors::Error("peer XPUB endpoint missing port"));
    }
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  const auto port = parse_decimal<std::uint16_t>(port_text);
  if (!port) {
    return std::unexpected(
        errors::Error(port.error()).context(fmt::format("invalid peer XPUB port: {}", port_text)));
  }
  if (*port == 0) {
    return std::unexpected(errors::Error("peer XPUB port must be > 0 so XSUB can use port - 1"));
  }
  // The XPUB text is kept as completed, and only the XSUB endpoint is rebuilt: port 15561 gives
  // 15560.
  return MessagePeer{xpub, fmt::format("tcp://{}:{}", host, *port - 1)};
}

ServicePeer service_peer_from_backend(std::string_view text) {
  auto [id, endpoint] = split_peer_id(text);
  return ServicePeer{with_tcp_default(endpoint, kDefaultServiceBackendPort), std::move(id)};
}

ActionPeer action_peer_from_backend(std::string_view text) {
  auto [id, endpoint] = split_peer_id(text);
  return ActionPeer{with_tcp_default(endpoint, kDefaultActionBackendPort), std::move(id)};
}

}  // namespace korvane::broker::parse_config
