/*
 * Runs the discovery client against a local HTTP server and checks what it makes of each answer.
 * fetch_discover turns a base address into the served document; wait also compares the broker id,
 * takes the port out of six endpoints and gives a BrokerAnnouncement. Tests that need answers set
 * the routes of a fresh HttpServer before the call. The failure cases tell request failures, whose
 * text ends in kHint, from decode failures, whose text does not. The closing tests call the
 * address helpers without a server.
 */
#include "discovery/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <fmt/format.h>
#include <optional>
#include <string>

#include "support/http_server.hpp"

namespace korvane::discovery {
namespace {

using namespace std::chrono_literals;
using test_support::HttpResponse;
using test_support::HttpServer;

constexpr std::string_view kPath = "/api/v1/discover";
// Expected at the end of an error only when the request itself failed. Once response headers have
// arrived, something is clearly listening and the decode errors carry no hint.
constexpr std::string_view kHint = " (is the broker API listening? default --api-listen 0.0.0.0:15570)";

DiscoverResponse sample_document() {
  DiscoverResponse d;
  d.broker_id = "b-1";
  d.domain_id = 7;
  d.advertise_host = "192.168.1.20";
  d.api_url = "http://192.168.1.20:15570";
  d.message_xsub = "tcp://192.168.1.20:15560";
  d.message_xpub = "tcp://192.168.1.20:15561";
  d.service_frontend = "tcp://192.168.1.20:15662";
  d.service_backend = "tcp://192.168.1.20:15663";
  d.action_frontend = "tcp://192.168.1.20:15664";
  d.action_backend = "tcp://192.168.1.20:15665";
  d.ipc_dir = "/tmp/korvane/b-1";
  d.inproc_prefix = "korvane";
  return d;
}

// The full URL as it appears in error texts. The port belongs to the running server, so this can't
// be a constant.
std::string url_of(const HttpServer& server) { return server.base_url() + std::string(kPath); }

TEST(DiscoverFetch, ReturnsTheServedDocumentDirectlyAndThroughFiveRedirects) {
  const DiscoverResponse doc = sample_document();
  for (int hops : {0, 5}) {
    // A new server for each pass makes the request count below start from zero.
    HttpServer server;
    server.route("/doc", HttpResponse::json(write_discover_json(doc)));
    if (hops == 0) {
      server.route(std::string(kPath), HttpResponse::json(write_discover_json(doc)));
    } else {
      // Five redirects lead from the discover path to /doc, the longest chain the client is
      // expected to follow; six are refused in the failure cases below.
      server.redirect_chain(std::string(kPath), hops, "/doc");
    }
    // Untidy addresses are normalised before the path is appended.
    const std::string address = fmt::format("  127.0.0.1:{}// ", server.port());
    const auto got = http::fetch_discover(address, 5s);
    ASSERT_TRUE(got.has_value()) << hops << " hops: " << got.error().to_string();
    EXPECT_EQ(*got, doc) << hops << " hops";
    // One request for each redirect plus one for the document: 1 without hops, 6 with five. A
    // retry or an extra probe would show up here.
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(hops + 1)) << hops << " hops";
  }
}

TEST(DiscoverWait, BuildsTheAnnouncementAndFallsBackToTheApiUrlForTheConsole) {
  struct Case {
    const char* name;
    std::optional<std::string> console_url;
    std::string want_console;
  };
  const Case cases[] = {
      {"no_console", std::nullopt, "http://192.168.1.20:15570"},
      {"console", "http://192.168.1.20:8080", "http://192.168.1.20:8080"},
  };
  for (const auto& c : cases) {
    HttpServer server;
    DiscoverResponse doc = sample_document();
    // When the document names no console, the announcement must carry the API URL in its place.
    doc.console_url = c.console_url;
    // Only the port of an endpoint reaches the announcement, so a bracketed IPv6 host and a plus
    // sign before the number must still give 15665.
    doc.action_backend = "tcp://[::1]:+15665";
    server.route(std::string(kPath), HttpResponse::json(write_discover_json(doc)));

    const auto got = http::wait(DiscoverOpts{server.base_url(), "b-1", 5s});
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    BrokerAnnouncement want;
    want.broker_id = "b-1";
    want.advertise_host = "192.168.1.20";
    want.ipc_dir = "/tmp/korvane/b-1";
    want.inproc_prefix = "korvane";
    want.api_url = "http://192.168.1.20:15570";
    want.console_url = c.want_console;
    // The order is message xsub and xpub, service frontend and backend, then action frontend and
    // backend. All six numbers differ, so two swapped ports can't go unnoticed.
    want.tcp_ports = {{15560, 15561, 15662, 15663, 15664, 15665}};
    want.domain_id = 7;
    EXPECT_EQ(*got, want) << c.name;
  }
}

// How a failing server is set up, what the caller expects, and the error
// text: exact, or (where the HTTP client's own wording is inside) a prefix, a
// fragment and a suffix.
struct FailCase {
  const char* name;
  std::function<void(HttpServer&)> setup;
  // nullopt accepts whichever broker answers; a set value must equal the served id.
  std::optional<std::string> expected_id;
  std::chrono::nanoseconds timeout;
  // When this is set, the three fields below are not looked at and table rows stop here.
  std::optional<std::string> exact;
  // A function, because the URL is known only once the server of the case runs. It must be set
  // whenever `exact` is not, as the test calls it without a check.
  std::string (*prefix)(const std::string& url) = nullptr;
  std::string fragment = {};
  std::string suffix = {};
};

std::string request_prefix(const std::string& url) { return "discover GET " + url + " failed: "; }
std::string decode_prefix(const std::string& url) { return "discover decode " + url + ": "; }
// Extends decode_prefix, so a text that starts with this one also starts with that one. The test
// therefore needs a second check to tell a body that timed out from one that could not be parsed.
std::string read_json_prefix(const std::string& url) { return decode_prefix(url) + "Failed to read JSON: "; }

void serve_document(HttpServer& server, const DiscoverResponse& doc) {
  server.route(std::string(kPath), HttpResponse::json(write_discover_json(doc)));
}

TEST(DiscoverWait, FailuresCarryTheirTexts) {
  HttpResponse slow_body = HttpResponse::json(write_discover_json(sample_document()));
  slow_body.body_delay = 60s;  // held until the client gives up
  // The copy keeps the body delay and holds back the headers as well. With a 200 ms timeout the
  // first response fails while its body is read, a decode error, and this one before any headers,
  // a request error.
  HttpResponse slow_headers = slow_body;
  slow_headers.headers_delay = 60s;

  DiscoverResponse unresolved = sample_document();
  // Port 0 parses as a number, so it has to be refused by a check of its own, with a different
  // text from an endpoint that has no port.
  unresolved.message_xsub = "tcp://192.168.1.20:0";
  DiscoverResponse ipc_only = sample_document();
  // An ipc endpoint is valid in itself but has no TCP port to announce, which makes the whole
  // document unusable for wait.
  ipc_only.service_backend = "ipc:///tmp/korvane/b-1/service_bus_backend.ipc";

  // A string_view doesn't convert implicitly to the std::string suffix of the rows.
  const std::string hint(kHint);
  // The fragment "edirect" drops its first letter to match either case. The oversized body is 2 <<
  // 20, or 2,097,152, spaces: white space is legal in JSON, so finding "exceeds" shows that the
  // size limit refused it and not the syntax.
  const FailCase cases[] = {
      {"not_found", [](HttpServer&) {}, std::nullopt, 5s, std::nullopt, request_prefix, "404", hint},
      {"slow_body", [&](HttpServer& s) { s.route(std::string(kPath), slow_body); }, std::nullopt, 200ms,
       std::nullopt, decode_prefix, "timed out", ""},
      {"slow_headers", [&](HttpServer& s) { s.route(std::string(kPath), slow_headers); }, std::nullopt, 200ms,
       std::nullopt, request_prefix, "timed out", hint},
      {"six_redirects",
       [](HttpServer& s) {
         // The end of the chain serves a valid document, so only the number of redirects can make
         // this case fail.
         s.route("/doc", HttpResponse::json(write_discover_json(sample_document())));
         s.redirect_chain(std::string(kPath), 6, "/doc");
       },
       std::nullopt, 5s, std::nullopt, request_prefix, "edirect", hint},
      {"not_json", [](HttpServer& s) { s.route(std::string(kPath), HttpResponse::text("hello")); }, std::nullopt,
       5s, std::nullopt, read_json_prefix, "line 1 column", ""},
      {"json_but_not_a_document",
       [](HttpServer& s) { s.route(std::string(kPath), HttpResponse::json(R"({"brokerId":"b-1"})")); },
       std::nullopt, 5s, std::nullopt, read_json_prefix, "missing field `advertiseHost`", ""},
      {"trailing_garbage",
       [](HttpServer& s) {
         // The document is complete and valid up to the x, so a reader that stopped at the closing
         // brace would wrongly accept it.
         s.route(std::string(kPath), HttpResponse::json(write_discover_json(sample_document()) + " x"));
       },
       std::nullopt, 5s, std::nullopt, read_json_prefix, "", ""},
      {"oversized_body",  // never buffered whole
       [](HttpServer& s) { s.route(std::string(kPath), HttpResponse::json(std::string(2 << 20, ' '))); },
       std::nullopt, 5s, std::nullopt, read_json_prefix, "exceeds", ""},
      {"broker_id_mismatch", [](HttpServer& s) { serve_document(s, sample_document()); }, "other", 5s,
       R"(discover broker_id mismatch: got "b-1", want "other")"},
      {"empty_expected_id_is_compared", [](HttpServer& s) { serve_document(s, sample_document()); }, "", 5s,
       R"(discover broker_id mismatch: got "b-1", want "")"},
      {"unresolved_port", [&](HttpServer& s) { serve_document(s, unresolved); }, std::nullopt, 5s,
       "discover messageXsub has unresolved port 0: tcp://192.168.1.20:0"},
      {"non_tcp_endpoint", [&](HttpServer& s) { serve_document(s, ipc_only); }, std::nullopt, 5s,
       "discover serviceBackend missing tcp port: ipc:///tmp/korvane/b-1/service_bus_backend.ipc"},
  };
  for (const auto& c : cases) {
    HttpServer server;
    c.setup(server);
    const std::string url = url_of(server);
    const auto got = http::wait(DiscoverOpts{server.base_url(), c.expected_id, c.timeout});
    ASSERT_FALSE(got.has_value()) << c.name;
    // Network failures, bad documents and mismatched ids all come back as the same kind; only the
    // text tells them apart.
    EXPECT_EQ(got.error().kind(), errors::BusErrorKind::Protocol) << c.name;
    const std::string text = got.error().to_string();
    if (c.exact) {
      EXPECT_EQ(text, *c.exact) << c.name;
      // Rows with an exact text have a null prefix, which must not be called below.
      continue;
    }
    EXPECT_TRUE(text.starts_with(c.prefix(url))) << c.name << ": " << text;
    EXPECT_NE(text.find(c.fragment), std::string::npos) << c.name << ": " << text;
    EXPECT_TRUE(text.ends_with(c.suffix)) << c.name << ": " << text;
    // Comparing the function pointers picks out the rows that expect the plain decode prefix, here
    // the slow body.
    if (c.prefix == decode_prefix) {
      // A body that ran out of time carries the reader's message alone.
      EXPECT_FALSE(text.starts_with(read_json_prefix(url))) << c.name << ": " << text;
    }
  }
}

TEST(DiscoverFetch, RefusedConnectionIsARequestFailure) {
  std::string base;
  {
    HttpServer server;
    // The address is kept past the end of the block, where the server is destroyed, so that the
    // fetch goes to a port that has just been closed.
    base = server.base_url();
  }
  const auto got = http::fetch_discover(base, 2s);
  ASSERT_FALSE(got.has_value());
  const std::string text = got.error().to_string();
  EXPECT_TRUE(text.starts_with(request_prefix(base + std::string(kPath)))) << text;
  EXPECT_TRUE(text.ends_with(kHint)) << text;
}

TEST(DiscoverOptsForHost, UsesTheDefaultApiPortAndLoopbackForLocalhost) {
  const std::pair<std::string, std::string> cases[] = {
      {"localhost", "http://127.0.0.1:15570"},
      {"10.1.2.3", "http://10.1.2.3:15570"},
      {"LOCALHOST", "http://LOCALHOST:15570"},
  };
  for (const auto& [host, want] : cases) {
    const DiscoverOpts o = DiscoverOpts::for_host(host);
    EXPECT_EQ(o.api_url, want) << host;
    EXPECT_EQ(o.broker_id, std::nullopt) << host;
    EXPECT_EQ(o.timeout, 3s) << host;
  }
}

TEST(NormalizeApiBase, TrimsSlashesAndWhiteSpaceAndAddsTheScheme) {
  const std::pair<std::string, std::string> cases[] = {
      {"  http://h:1//  ", "http://h:1"},
      {"h:1", "http://h:1"},
      {"https://h", "https://h"},
      {"\xE3\x80\x80\thttp://h:1/\xC2\xA0", "http://h:1"},  // Unicode white space
      {"HTTP://h", "http://HTTP://h"},                       // the scheme test is case-sensitive
      {"", "http://"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::normalize_api_base(in), want) << in;
}

TEST(TcpPortFromBind, ReadsThePortOfTcpEndpointsOnly) {
  // Port 0 is a result, not a failure, which lets a caller tell an unresolved port from a missing
  // one. The colons inside brackets don't count as the port separator, and a closing bracket must
  // be followed directly by the colon. 65535 is the last value that fits; 65536 is refused, not
  // wrapped to 0.
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {"tcp://[::1]:15560", 15560},
      {"tcp://h:+80", 80},
      {"tcp://h:0", 0},
      {"tcp://h:65535", 65535},
      {"tcp://h", std::nullopt},
      {"tcp://[::1]", std::nullopt},
      {"tcp://[::1]x:1", std::nullopt},
      {"tcp://h:65536", std::nullopt},
      {"tcp://h:1x", std::nullopt},
      {"tcp://h:+", std::nullopt},
      {"tcp://h:-1", std::nullopt},
      {"TCP://h:1", std::nullopt},
      {"ipc:///tmp/a", std::nullopt},
  };
  for (const auto& [endpoint, want] : cases) EXPECT_EQ(net::tcp_port_from_bind(endpoint), want) << endpoint;
}

TEST(RewriteBindHost, ReplacesOnlyWildcardHosts) {
  const std::pair<std::string, std::string> cases[] = {
      {"tcp://0.0.0.0:15560", "tcp://192.168.1.20:15560"},
      {"tcp://*:15560", "tcp://192.168.1.20:15560"},
      {"tcp://[::]:15560", "tcp://192.168.1.20:15560"},
      {"tcp://127.0.0.1:15560", "tcp://127.0.0.1:15560"},
      {"tcp://[::1]:15560", "tcp://[::1]:15560"},
      {"ipc:///tmp/korvane/b/message_bus_xsub.ipc", "ipc:///tmp/korvane/b/message_bus_xsub.ipc"},
      {"inproc://korvane/message_bus/xsub", "inproc://korvane/message_bus/xsub"},
  };
  for (const auto& [endpoint, want] : cases) EXPECT_EQ(http::rewrite_bind_host(endpoint, "192.168.1.20"), want) << endpoint;
}

}  // namespace
}  // namespace korvane::discovery
