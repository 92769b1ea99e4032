// The HTTP server of the API port: CORS policy, route table and graceful
// shutdown. The server (ws_gateway/http_server.hpp) runs on I/O threads of
// its own and serves a listener the broker has already bound.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "discovery/document.hpp"
#include "errors/error.hpp"
#include "ws_gateway/local_hosts.hpp"
#include "ws_gateway/router.hpp"

namespace korvane::ws_gateway {

// How long the server waits on a client: while it reads a request, and
// while it writes an answer or a piece of a streamed body. A WebSocket
// session, once under way, is not bound by them, nor is a streamed body
// while it has nothing to send.
struct RequestTimeouts {
  // From a request's first byte (a new connection's first request: from the
  // accept) until its head is complete.
  std::chrono::milliseconds head{std::chrono::seconds(10)};
  // Between two reads of a body that each bring something.
  std::chrono::milliseconds body_progress{std::chrono::seconds(30)};
  // A kept-alive connection between the end of an answer and the first
  // byte of the next request.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // Between two writes to the client that each hand something over: a
  // client that takes nothing of its answer for this long is closed.
  std::chrono::milliseconds write_progress{std::chrono::seconds(30)};
};

struct GatewayConfig {
  std::string message_xpub;
  std::string message_xsub;
  std::string service_frontend;
  std::string action_frontend;
  // Inside a broker: its ZeroMQ context and the in-process aliases of its
  // service frontend and message XPUB on that context, which the service
  // bridge and the subscription demultiplexer then take instead of the TCP
  // endpoints (a call and a delivery skip the TCP hop). An empty alias
  // leaves its bridge on TCP and a context of its own. The publish bridge
  // stays on TCP: in-process, a burst of publishes has no kernel buffers to
  // wait in on the way to the bus, and goes through at less than half the
  // rate.
  std::shared_ptr<zmq::context_t> bus_context;
  std::string service_frontend_inproc;
  std::string message_xpub_inproc;
  std::vector<std::string> cors_origins;  // beside the broker's own; "*": any origin
  std::string listen;                     // bound address, host:port, for the start line
  std::string advertise_host;             // what clients elsewhere reach the broker at; may be empty
  bool name_advertise_host = false;       // the document names it even for a named listener
  std::shared_ptr<const discovery::DiscoverResponse> discover;  // served when the console is off
  // With the console on: adds its routes (its own discovery route among
  // them) and the static fallback.
  std::function<void(Router&)> mount_console;
  RequestTimeouts request_timeouts;
};

// Allowed browser origins. By default only the broker's own: the origins
// of the pages it serves (`own`, from its listen address, advertise host
// and loopback names) and the origin of the request's own Host, once the
// Host has passed the host check; beside them the configured ones, and any
// origin at all when "*" is among them. A request without an Origin header
// (not sent by a page) is not a browser's and needs no allowing.
class CorsPolicy {
 public:
  // Fails with "invalid --cors-origin" when an origin holds a control byte
  // (other than tab) or DEL, which cannot travel in a header value.
  static errors::Result<CorsPolicy> build(const std::vector<std::string>& origins,
                                          std::vector<std::string> own = {});

  static constexpr std::string_view kVary = "Origin,Access-Control-Request-Method,Access-Control-Request-Headers";

  // The configured origins, "*" left out.
  const std::vector<std::string>& configured() const { return origins_; }
  // True when a page of `origin` may use the API; `host` is the request's
  // Host header.
  bool allows_origin(std::string_view origin, std::optional<std::string_view> host) const;

  // Access-Control-Allow-Origin for a request's Origin and Host, if any:
  // "*" when any origin is allowed, else the Origin itself when allowed.
  std::optional<std::string> allow_origin(std::optional<std::string_view> origin,
                                          std::optional<std::string_view> host) const;
  // Headers on every response that went to a route.
  void decorate(HttpResponse& response, const HttpRequest& request) const;
  // The answer to any OPTIONS request, whatever its path.
  HttpResponse preflight(const HttpRequest& request) const;

 private:
  bool any_ = false;
  std::vector<std::string> origins_;
  std::vector<std::string> own_;
};

// Routes of the API port from the gateway configuration.
Router build_routes(const GatewayConfig& config);

// The refusal of a request that a page of another site could have sent,
// given before any route or upgrade acts on it: 421 when its Host names none
// of `hosts` (a name of that site, rebound to this machine), 403 when its
// Origin is not allowed; nothing for any other request. `arrived_at` is the
// local address of its connection.
std::optional<HttpResponse> foreign_refusal(const HttpRequest& request, const CorsPolicy& cors,
                                            const LocalHosts& hosts, std::string_view arrived_at);

// Applies the CORS layer around the route table: what the server does with
// one parsed request.
HttpResponse handle_request(const Router& router, const CorsPolicy& cors, const HttpRequest& request);
// The same for an answer the route table has ready at once, or nothing.
std::optional<HttpResponse> handle_request_at_once(const Router& router, const CorsPolicy& cors,
                                                   const HttpRequest& request);

}  // namespace korvane::ws_gateway
