#include "ws_gateway/server.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.hpp"

namespace korvane::ws_gateway {
namespace {

constexpr std::string_view kAllowMethods = "GET,POST,DELETE,OPTIONS";

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

errors::Result<CorsPolicy> CorsPolicy::build(const std::vector<std::string>& origins) {
  CorsPolicy policy;
  for (const std::string& origin : origins) {
    if (!valid_header_value(origin)) {
      return std::unexpected(errors::Error("failed to parse header value").context("invalid --cors-origin"));
    }
    policy.origins_.push_back(origin);
  }
  return policy;
}

bool CorsPolicy::allows_origin(std::string_view origin) const {
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

std::optional<std::string> CorsPolicy::allow_origin(std::optional<std::string_view> origin) const {
  if (origins_.empty()) return std::string("*");
  if (!origin) return std::nullopt;
  for (const std::string& allowed : origins_) {
    if (allowed == *origin) return allowed;
  }
  return std::nullopt;
}

void CorsPolicy::decorate(HttpResponse& response, std::optional<std::string_view> origin) const {
  if (auto allowed = allow_origin(origin)) response.set_header("Access-Control-Allow-Origin", std::move(*allowed));
  response.set_header("Vary", std::string(kVary));
}

HttpResponse CorsPolicy::preflight(std::optional<std::string_view> origin) const {
  HttpResponse response = HttpResponse::empty(200);
  if (auto allowed = allow_origin(origin)) response.set_header("Access-Control-Allow-Origin", std::move(*allowed));
  response.set_header("Access-Control-Allow-Methods", std::string(kAllowMethods));
  response.set_header("Access-Control-Allow-Headers", "*");
  response.set_header("Vary", std::string(kVary));
  return response;
}

Router build_routes(const GatewayConfig& config) {
  Router router;
  // The server upgrades GET /ws itself; this route makes the path known, so
  // that other methods get 405.
  router.add("/ws", "GET", [](const HttpRequest&) {
    HttpResponse response = HttpResponse::empty(426);
    response.set_header("Content-Type", "text/plain; charset=utf-8");
    response.body = "WebSocket request couldn't be upgraded since no upgrade state was present";
    return response;
  });
  if (config.mount_console) config.mount_console(router);
  // The gateway's document carries the address the listener really bound
  // (port 0 resolved), so it is the one served, with the console or without.
  if (config.discover) {
    router.add("/api/v1/discover", "GET", [document = config.discover](const HttpRequest&) {
      return HttpResponse::json(discovery::write_discover_json(*document));
    });
  }
  return router;
}

HttpResponse handle_request(const Router& router, const CorsPolicy& cors, const HttpRequest& request) {
  const auto origin = request.header("Origin");
  if (request.method == "OPTIONS") return cors.preflight(origin);
  HttpResponse response = router.route(request);
  cors.decorate(response, origin);
  return response;
}

std::optional<HttpResponse> handle_request_at_once(const Router& router, const CorsPolicy& cors,
                                                   const HttpRequest& request) {
  auto response = router.route_at_once(request);
  if (response) cors.decorate(*response, request.header("Origin"));
  return response;
}

}  // namespace korvane::ws_gateway
