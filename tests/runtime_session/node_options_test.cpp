/*
 * Checks node options as plain values, from the presets that fill them, through the getters that
 * hand out an endpoint or refuse it, to discovery that completes them over HTTP. One table pairs
 * the endpoint getters with their fields, so the getter tests run the same steps for six endpoints
 * and can tell a swapped pair. The discovery tests serve a document from a local HTTP server and
 * compare the result as a whole struct, so a field changed by accident fails as well as one left
 * out.
 */
#include "runtime/node_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/document.hpp"
#include "discovery/http.hpp"
#include "support/http_server.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using errors::BusErrorKind;

using Getter = std::expected<std::string, errors::BusError> (NodeOptions::*)() const;

// Member pointers let one loop call a getter and write the field behind it. If a row paired a
// getter with another endpoint's field, setting the field would leave that getter unset and the
// test would fail.
struct GetterRow {
  const char* name;
  Getter getter;
  std::optional<std::string> NodeOptions::*field;
  // The full error text, compared exactly, so rewording a message in the options code means
  // changing this table too.
  const char* unset_text;
};

const std::vector<GetterRow>& getters() {
  // Built on first use and shared by the getter tests. The first row's text is the odd one out: it
  // also spells out the discovery request, so the rows cannot be generated from the name alone.
  static const std::vector<GetterRow> rows = {
      {"message_xsub", &NodeOptions::message_xsub_endpoint, &NodeOptions::message_xsub,
       "message_xsub unset; call wait_for_broker() / NodeOptions::discover() (GET "
       "http://127.0.0.1:15570/api/v1/discover) or set endpoints explicitly"},
      {"message_xpub", &NodeOptions::message_xpub_endpoint, &NodeOptions::message_xpub,
       "message_xpub unset; call wait_for_broker() / NodeOptions::discover() or set endpoints explicitly"},
      {"service_frontend", &NodeOptions::service_frontend_endpoint, &NodeOptions::service_frontend,
       "service_frontend unset; call wait_for_broker() / NodeOptions::discover() or set endpoints explicitly"},
      {"service_backend", &NodeOptions::service_backend_endpoint, &NodeOptions::service_backend,
       "service_backend unset; call wait_for_broker() / NodeOptions::discover() or set endpoints explicitly"},
      {"action_backend", &NodeOptions::action_backend_endpoint, &NodeOptions::action_backend,
       "action_backend unset; call wait_for_broker() / NodeOptions::discover() or set endpoints explicitly"},
      {"action_frontend", &NodeOptions::action_frontend_endpoint, &NodeOptions::action_frontend,
       "action_frontend unset; call wait_for_broker() / NodeOptions::discover() or set endpoints explicitly"},
  };
  return rows;
}

// An ASSERT in a void helper ends only the helper, not the calling test. It still has to come
// first here, because error() may not be called on a result that holds a value.
void expect_protocol(const std::expected<std::string, errors::BusError>& got, const std::string& text) {
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(got.error().kind(), BusErrorKind::Protocol);
  EXPECT_EQ(got.error().to_string(), text);
}

TEST(NodeOptionsPresets, FillHostTransportAndEndpoints) {
  const NodeOptions empty = NodeOptions::empty_endpoints("10.1.2.3");
  EXPECT_EQ(empty, (NodeOptions{.host = "10.1.2.3", .transport = "tcp"}));

  const NodeOptions ws = NodeOptions::ws_at("http://broker:9000");
  EXPECT_EQ(ws, (NodeOptions{.host = "127.0.0.1", .transport = "ws", .ws_url = "http://broker:9000"}));

  const NodeOptions ipc = NodeOptions::ipc_at("/run/bus/");
  EXPECT_EQ(ipc, (NodeOptions{.host = "localhost",
                              .transport = "ipc",
                              .message_xsub = "ipc:///run/bus/message_bus_xsub.ipc",
                              .message_xpub = "ipc:///run/bus/message_bus_xpub.ipc",
                              .service_frontend = "ipc:///run/bus/service_bus_frontend.ipc",
                              .service_backend = "ipc:///run/bus/service_bus_backend.ipc",
                              .action_backend = "ipc:///run/bus/action_bus_backend.ipc",
                              .action_frontend = "ipc:///run/bus/action_bus_frontend.ipc"}));

  // Both the outer spaces and the trailing slash go, so " bus/ " becomes "bus" before the bus and
  // socket names are added.
  const NodeOptions inproc = NodeOptions::inproc_at(" bus/ ");
  EXPECT_EQ(inproc, (NodeOptions{.host = "localhost",
                                 .transport = "inproc",
                                 .message_xsub = "inproc://bus/message_bus/xsub",
                                 .message_xpub = "inproc://bus/message_bus/xpub",
                                 .service_frontend = "inproc://bus/service_bus/frontend",
                                 .service_backend = "inproc://bus/service_bus/backend",
                                 .action_backend = "inproc://bus/action_bus/backend",
                                 .action_frontend = "inproc://bus/action_bus/frontend"}));
  EXPECT_EQ(NodeOptions::inproc_at("inproc://bus"), inproc);
  EXPECT_EQ(inproc.clone(), inproc);
}

TEST(NodeOptionsGetters, UnsetFieldNamesWhatFillsIt) {
  const NodeOptions options = NodeOptions::empty_endpoints("localhost");
  for (const GetterRow& row : getters()) {
    SCOPED_TRACE(row.name);
    // The inner parentheses are needed, since a call binds tighter than the member pointer
    // operator.
    expect_protocol((options.*row.getter)(), row.unset_text);
  }
}

TEST(NodeOptionsGetters, SetFieldIsReturnedAsGivenOnEveryZeroMqTransport) {
  // Only the exact text "ws" is WebSocket mode; "WS" is just another name.
  for (const char* transport : {"tcp", "ipc", "inproc", "WS"}) {
    for (const GetterRow& row : getters()) {
      SCOPED_TRACE(std::string(transport) + " " + row.name);
      NodeOptions options{.host = "localhost", .transport = transport};
      // The row name makes the value unique to its endpoint. The text is a tcp address even when
      // the transport is ipc or inproc, which shows that the getter neither parses it nor matches
      // its scheme against the transport.
      const std::string endpoint = std::string("tcp://10.0.0.1:7/") + row.name;
      options.*row.field = endpoint;
      EXPECT_EQ((options.*row.getter)(), endpoint);
      // A second object with no endpoint shows that the unset message is also the same for these
      // transports, not just for tcp.
      NodeOptions unset{.host = "localhost", .transport = transport};
      expect_protocol((unset.*row.getter)(), row.unset_text);
    }
  }
}

TEST(NodeOptionsGetters, WebSocketModeRefusesEveryEndpointEvenOneSetByHand) {
  for (const GetterRow& row : getters()) {
    SCOPED_TRACE(row.name);
    NodeOptions options = NodeOptions::ws_at("http://127.0.0.1:1");
    expect_protocol((options.*row.getter)(), "ZMQ endpoints are not available in WebSocket RPC node mode");
    // With the field set, the refusal must stay the same. The transport is therefore what decides,
    // and a getter that looked at the field first would return this address.
    options.*row.field = "tcp://127.0.0.1:5";
    expect_protocol((options.*row.getter)(), "ZMQ endpoints are not available in WebSocket RPC node mode");
  }
}

TEST(NodeOptionsResolvedWsUrl, OnlyWebSocketModeHasOne) {
  struct Row {
    const char* name;
    NodeOptions options;
    std::optional<std::string> url;  // absent: the refusal
  };
  const Row rows[] = {
      {"ws_at keeps its url", NodeOptions::ws_at("ws://gateway:1/ws"), "ws://gateway:1/ws"},
      {"ws without url takes the default", NodeOptions{.host = "h", .transport = "ws"}, "http://127.0.0.1:15570"},
      {"tcp refuses", NodeOptions::empty_endpoints("h"), std::nullopt},
      {"WS is not ws", NodeOptions{.host = "h", .transport = "WS", .ws_url = "http://x"}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = row.options.resolved_ws_url();
    // An expected compares equal to a plain string only if it holds a value, so a refusal also
    // fails the first branch. The last row carries a URL and is still refused, because its
    // transport is "WS".
    if (row.url) {
      EXPECT_EQ(got, *row.url);
    } else {
      expect_protocol(got, "ws_url is only valid when transport is \"ws\"");
    }
  }
}

discovery::DiscoverResponse document_for(const std::string& api_url) {
  discovery::DiscoverResponse doc;
  doc.broker_id = "b-1";
  doc.advertise_host = "127.0.0.9";
  doc.api_url = api_url;
  doc.message_xsub = "tcp://0.0.0.0:15560";
  doc.message_xpub = "tcp://0.0.0.0:15561";
  doc.service_frontend = "tcp://0.0.0.0:15562";
  doc.service_backend = "tcp://0.0.0.0:15563";
  doc.action_frontend = "tcp://0.0.0.0:15564";
  doc.action_backend = "tcp://0.0.0.0:15565";
  return doc;
}

TEST(NodeOptionsDiscover, FillsOnlyWhatIsUnsetFromTheDocument) {
  test_support::HttpServer server;
  server.route("/api/v1/discover", test_support::HttpResponse::json(write_discover_json(document_for(server.base_url()))));
  NodeOptions given = NodeOptions::empty_endpoints("localhost");
  // One endpoint set by hand, with a host and port that the document does not contain, so an
  // overwrite would be visible.
  given.service_frontend = "tcp://10.0.0.1:1";

  auto found = NodeOptions::discover(given, discovery::DiscoverOpts{server.base_url(), std::nullopt, 5s});
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ(*found, (NodeOptions{.host = "127.0.0.9",
                                 .transport = "tcp",
                                 .api_url = server.base_url(),
                                 .message_xsub = "tcp://127.0.0.9:15560",
                                 .message_xpub = "tcp://127.0.0.9:15561",
                                 .service_frontend = "tcp://10.0.0.1:1",
                                 .service_backend = "tcp://127.0.0.9:15563",
                                 .action_backend = "tcp://127.0.0.9:15565",
                                 .action_frontend = "tcp://127.0.0.9:15564"}));
}

TEST(NodeOptionsDiscover, ReturnsTheDiscoveryOrAnnouncementErrorUnchanged) {
  test_support::HttpServer server;
  server.route("/api/v1/discover", test_support::HttpResponse::json(write_discover_json(document_for(server.base_url()))));
  // The served document says "b-1", so asking for "b-2" fails after a successful fetch, on the
  // comparison of ids.
  const discovery::DiscoverOpts wrong_id{server.base_url(), "b-2", 5s};
  auto mismatch = NodeOptions::discover(NodeOptions::empty_endpoints("localhost"), wrong_id);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().to_string(), "discover broker_id mismatch: got \"b-1\", want \"b-2\"");

  // The document has no IPC directory, so an "ipc" node cannot use it.
  auto no_ipc = NodeOptions::discover(NodeOptions{.host = "localhost", .transport = "ipc"},
                                      discovery::DiscoverOpts{server.base_url(), std::nullopt, 5s});
  ASSERT_FALSE(no_ipc.has_value());
  EXPECT_EQ(no_ipc.error().to_string(), "discovery announce has no ipc_dir (broker may be --tcp-only)");
}

}  // namespace
}  // namespace korvane::runtime
