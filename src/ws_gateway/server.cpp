/*
 * Builds the route table and wraps each answer in the CORS headers. A request is meant to pass
 * foreign_refusal first, then go either to the at-once path, which may yield nothing, or to
 * handle_request, which always answers. The policy is fixed once built, and the request functions
 * only read it and the table.
 */
#include "ws_gateway/server.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.hpp"

namespace korvane::ws_gateway {
namespace {

constexpr std::string_view kAllowMethods = "GET,POST,DELETE,OPTIONS";

bool valid_header_value(std::string_view value) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
  // count as control bytes.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

// One bad origin fails the whole build. "*" only sets the flag, so it never reaches the list that
// configured() returns.
errors::Result<CorsPolicy> CorsPolicy::build(const std::vector<std::string>& origins, std::vector<std::string> own) {
  CorsPolicy policy;
  for (const std::string& origin : origins) {
    if (!valid_header_value(origin)) {
      return std::unexpected(errors::Error("failed to parse header value").context("invalid --cors-origin"));
    }
    if (origin == "*") {
      policy.any_ = true;
    } else {
      policy.origins_.push_back(origin);
    }
  }
  policy.own_ = std::move(own);
  return policy;
}

bool CorsPolicy::allows_origin(std::string_view origin, std::optional<std::string_view> host) const {
  const auto listed = [origin](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), origin) != list.end();
  };
  if (any_ || listed(origins_) || listed(own_)) return true;
  // A page served under the request's own Host is one of this broker's.
  return host && origin.starts_with("http://") && origin.substr(7) == *host;
}

std::optional<std::string> CorsPolicy::allow_origin(std::optional<std::string_view> origin,
                                                    std::optional<std::string_view> host) const {
  // With any origin allowed, "*" is given even to a request without an Origin.
  if (any_) return std::string("*");
  if (!origin || !allows_origin(*origin, host)) return std::nullopt;
  return std::string(*origin);
}

void CorsPolicy::decorate(HttpResponse& response, const HttpRequest& request) const {
  if (auto allowed = allow_origin(request.header("Origin"), request.header("Host"))) {
    response.set_header("Access-Control-Allow-Origin", std::move(*allowed));
  }
  // Set even when no origin was allowed, because a cache must not hand one origin's answer to
  // another.
  response.set_header("Vary", std::string(kVary));
}

// A disallowed origin also gets 200; the browser is refused by the absent
// Access-Control-Allow-Origin.
HttpResponse CorsPolicy::preflight(const HttpRequest& request) const {
  HttpResponse response = HttpResponse::empty(200);
  response.set_header("Access-Control-Allow-Methods", std::string(kAllowMethods));
  response.set_header("Access-Control-Allow-Headers", "*");
  decorate(response, request);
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
  // Calling an empty std::function would throw, hence the test.
  if (config.mount_console) config.mount_console(router);
  // The gateway's document carries the address the listener really bound
  // (port 0 resolved), so it is the one served, with the console or without.
  if (config.discover) {
    // The handler shares ownership of the document, so it may outlive `config`.
    router.add("/api/v1/discover", "GET", [document = config.discover](const HttpRequest&) {
      return HttpResponse::json(discovery::write_discover_json(*document));
    });
  }
  return router;
}

HttpResponse handle_request(const Router& router, const CorsPolicy& cors, const HttpRequest& request) {
  // Answered before the table is asked, so OPTIONS succeeds on unknown paths too.
  if (request.method == "OPTIONS") return cors.preflight(request);
  HttpResponse response = router.route(request);
  cors.decorate(response, request);
  return response;
}

// The Host check must come first: allows_origin accepts an Origin that matches the Host, so a
// rebound name would otherwise vouch for itself. A missing header skips its own check.
std::optional<HttpResponse> foreign_refusal(const HttpRequest& request, const CorsPolicy& cors,
                                            const LocalHosts& hosts, std::string_view arrived_at) {
  const auto host = request.header("Host");
  if (host && !hosts.knows(*host, arrived_at)) {
    return HttpResponse::text(421, "text/plain; charset=utf-8",
                              fmt::format("Host {} is none of this broker's names or addresses (see --advertise-host)",
                                          *host));
  }
  const auto origin = request.header("Origin");
  if (origin && !cors.allows_origin(*origin, host)) {
    return HttpResponse::text(403, "text/plain; charset=utf-8",
                              fmt::format("Origin {} is not allowed (see --cors-origin)", *origin));
  }
  return std::nullopt;
}

std::optional<HttpResponse> handle_request_at_once(const Router& router, const CorsPolicy& cors,
                                                   const HttpRequest& request) {
  auto response = router.route_at_once(request);
  if (response) cors.decorate(*response, request);
  return response;
}

}  // namespace korvane::ws_gateway
