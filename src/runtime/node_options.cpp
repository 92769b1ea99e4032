/*
 * Builds node options from presets or broker discovery, and turns the optional fields into usable
 * addresses or Protocol errors. The ipc and inproc presets share one helper that fills the six bus
 * endpoints, while the tcp preset leaves them unset for discovery or the caller. Every endpoint
 * getter goes through one check, so the transport test and the unset test run in the same order
 * for each. Discovery waits for an announcement first and merges it into the options only on
 * success.
 */
#include "runtime/node_options.hpp"

#include <utility>

#include "discovery/http.hpp"
#include "runtime/announcement.hpp"
#include "transports/endpoints.hpp"

namespace korvane::runtime {

using errors::BusError;

namespace {

using Endpoint = std::expected<std::string, BusError>;

// Calls `make` once per bus name and stores each result. The transport is left empty here, so a
// caller must set it before handing the options out.
template <typename MakeEndpoint>
NodeOptions with_every_endpoint(MakeEndpoint make) {
  NodeOptions o;
  o.host = "localhost";
  o.message_xsub = make(transports::kMessageXsub);
  o.message_xpub = make(transports::kMessageXpub);
  o.service_frontend = make(transports::kServiceFrontend);
  o.service_backend = make(transports::kServiceBackend);
  o.action_backend = make(transports::kActionBackend);
  o.action_frontend = make(transports::kActionFrontend);
  return o;
}

// The transport is tested before the field, so a "ws" node gets the mode error even when the
// endpoint is set. Only an unset field counts as missing: one holding an empty string is returned
// as it is.
Endpoint endpoint_of(const NodeOptions& o, const std::optional<std::string>& field, const char* unset_text) {
  if (o.transport == "ws") return std::unexpected(BusError::protocol("ZMQ endpoints are not available in WebSocket RPC node mode"));
  if (!field) return std::unexpected(BusError::protocol(unset_text));
  return *field;
}

}  // namespace

NodeOptions NodeOptions::empty_endpoints(std::string host) {
  NodeOptions o;
  o.host = std::move(host);
  o.transport = "tcp";
  return o;
}

NodeOptions NodeOptions::ws_at(std::string url) {
  NodeOptions o;
  o.host = "127.0.0.1";
  o.transport = "ws";
  o.ws_url = std::move(url);
  return o;
}

// `directory` is read only while the endpoints are being formed, so the view need not outlive this
// call.
NodeOptions NodeOptions::ipc_at(std::string_view directory) {
  NodeOptions o = with_every_endpoint([&](std::string_view bus) { return transports::ipc_endpoint_in(directory, bus); });
  o.transport = "ipc";
  return o;
}

NodeOptions NodeOptions::inproc_at(std::string_view prefix) {
  NodeOptions o =
      with_every_endpoint([&](std::string_view bus) { return transports::inproc_endpoint_with_prefix(prefix, bus); });
  o.transport = "inproc";
  return o;
}

Endpoint NodeOptions::message_xsub_endpoint() const {
  return endpoint_of(*this, message_xsub,
                     "message_xsub unset; call wait_for_broker() / NodeOptions::discover() "
                     "(GET http://127.0.0.1:15570/api/v1/discover) or set endpoints explicitly");
}

Endpoint NodeOptions::message_xpub_endpoint() const {
  return endpoint_of(*this, message_xpub,
                     "message_xpub unset; call wait_for_broker() / NodeOptions::discover() or set endpoints explicitly");
}

Endpoint NodeOptions::service_frontend_endpoint() const {
  return endpoint_of(*this, service_frontend,
                     "service_frontend unset; call wait_for_broker() / NodeOptions::discover() or set endpoints "
                     "explicitly");
}

Endpoint NodeOptions::service_backend_endpoint() const {
  return endpoint_of(*this, service_backend,
                     "service_backend unset; call wait_for_broker() / NodeOptions::discover() or set endpoints "
                     "explicitly");
}

Endpoint NodeOptions::action_backend_endpoint() const {
  return endpoint_of(*this, action_backend,
                     "action_backend unset; call wait_for_broker() / NodeOptions::discover() or set endpoints "
                     "explicitly");
}

Endpoint NodeOptions::action_frontend_endpoint() const {
  return endpoint_of(*this, action_frontend,
                     "action_frontend unset; call wait_for_broker() / NodeOptions::discover() or set endpoints "
                     "explicitly");
}

// The default replaces an unset URL only; a URL set to an empty string comes back empty.
std::expected<std::string, BusError> NodeOptions::resolved_ws_url() const {
  if (transport != "ws") return std::unexpected(BusError::protocol("ws_url is only valid when transport is \"ws\""));
  return ws_url.value_or(std::string(kDefaultWsUrl));
}

// `options` is moved only after the wait succeeded, and fields that are already set pass into the
// merge with it.
std::expected<NodeOptions, BusError> NodeOptions::discover(NodeOptions options, discovery::DiscoverOpts opts) {
  auto announcement = discovery::http::wait(std::move(opts));
  if (!announcement) return std::unexpected(std::move(announcement.error()));
  return apply_announcement(*announcement, std::move(options));
}

}  // namespace korvane::runtime
