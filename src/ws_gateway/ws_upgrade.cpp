/*
 * Turns a request that cannot become a WebSocket into a plain-text HTTP refusal, and answers
 * nullopt for one that can. It only inspects the method, headers and version; no handshake reply
 * is built here.
 */
#include "ws_gateway/ws_upgrade.hpp"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace korvane::ws_gateway {
namespace {

HttpResponse refuse(int status, std::string text) {
  HttpResponse response = HttpResponse::empty(status);
  response.set_header("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

// The sizes are compared first: strncasecmp looks at no more than a.size() bytes, so `websocket`
// would otherwise match a longer `websocket2`.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A substring search, because Connection may list several options: `keep-alive, Upgrade` passes.
bool contains_upgrade(std::string_view value) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("upgrade") != std::string::npos;
}

}  // namespace

std::optional<HttpResponse> ws_upgrade_refusal(const HttpRequest& request) {
  if (request.method != "GET") {
    HttpResponse refusal = refuse(405, "Request method must be `GET`");
    // HTTP requires a 405 answer to list the methods that are allowed.
    refusal.set_header("Allow", "GET");
    return refusal;
  }
  const auto connection = request.header("Connection");
  if (!connection || !contains_upgrade(*connection)) return refuse(400, "Connection header did not include 'upgrade'");
  const auto upgrade = request.header("Upgrade");
  if (!upgrade || !iequals(*upgrade, "websocket")) return refuse(400, "`Upgrade` header did not include 'websocket'");
  if (!request.header("Sec-WebSocket-Key")) return refuse(400, "`Sec-WebSocket-Key` header missing");
  const auto version = request.header("Sec-WebSocket-Version");
  if (!version || *version != "13") return refuse(400, "`Sec-WebSocket-Version` header did not include '13'");
  // Tested last, so an old-version request that also lacks a key gets 400, not 426.
  if (request.version < 11) {
    return refuse(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

}  // namespace korvane::ws_gateway
