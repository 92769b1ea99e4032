/*
 * Runs apply_announcement over a table of cases that cover how a broker's announcement fills the
 * options of a node for each transport. Two helpers give a complete announcement and bare options;
 * each case changes copies of them and pairs them with either the full options expected or the
 * exact error text. The single test walks the table and compares whole results, so a field filled
 * by mistake shows up as well as one left out.
 */
#include "runtime/announcement.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvane::runtime {
namespace {

using discovery::BrokerAnnouncement;

// A complete announcement whose host differs from the "localhost" of the options, so a result
// shows which of the two was used. Cases remove or change what they need on their own copy.
BrokerAnnouncement announcement() {
  BrokerAnnouncement a;
  a.broker_id = "B";
  a.advertise_host = "192.168.1.20";
  a.ipc_dir = "/tmp/korvane/B";
  a.inproc_prefix = "korvane";
  a.api_url = "http://192.168.1.20:15570";
  a.console_url = "http://192.168.1.20:15570";
  // In order: message xsub and xpub, service frontend and backend, action frontend and backend.
  // Cases that touch a port by index rely on this.
  a.tcp_ports = {{15560, 15561, 15662, 15663, 15664, 15665}};
  return a;
}

NodeOptions options(std::string transport) {
  NodeOptions o;
  o.host = "localhost";
  o.transport = std::move(transport);
  return o;
}

// The expected side holds either the resulting options or the complete text of the error.
struct ApplyCase {
  const char* name;
  BrokerAnnouncement announcement;
  NodeOptions given;
  std::expected<NodeOptions, std::string> want;
};

std::vector<ApplyCase> apply_cases() {
  std::vector<ApplyCase> cases;
  {
    // The caller's own endpoint and API URL stay, host included.
    NodeOptions given = options("tcp");
    given.message_xsub = "tcp://10.0.0.1:7000";
    given.api_url = "http://10.0.0.1:1";
    NodeOptions want = given;
    // The host option itself moves to the advertised host, even though the endpoint the caller set
    // still points at 10.0.0.1.
    want.host = "192.168.1.20";
    want.message_xpub = "tcp://192.168.1.20:15561";
    want.service_frontend = "tcp://192.168.1.20:15662";
    want.service_backend = "tcp://192.168.1.20:15663";
    want.action_frontend = "tcp://192.168.1.20:15664";
    want.action_backend = "tcp://192.168.1.20:15665";
    cases.push_back({"tcp_fills_unset_and_takes_the_advertise_host", announcement(), given, want});
  }
  {
    NodeOptions want = options("ipc");
    want.api_url = "http://192.168.1.20:15570";
    want.message_xsub = "ipc:///tmp/korvane/B/message_bus_xsub.ipc";
    want.message_xpub = "ipc:///tmp/korvane/B/message_bus_xpub.ipc";
    want.service_frontend = "ipc:///tmp/korvane/B/service_bus_frontend.ipc";
    want.service_backend = "ipc:///tmp/korvane/B/service_bus_backend.ipc";
    want.action_frontend = "ipc:///tmp/korvane/B/action_bus_frontend.ipc";
    want.action_backend = "ipc:///tmp/korvane/B/action_bus_backend.ipc";
    cases.push_back({"ipc_fills_the_broker_directory_and_keeps_the_host", announcement(), options("ipc"), want});
  }
  {
    BrokerAnnouncement a = announcement();
    // Both URLs are equal in the base announcement; setting them apart shows that the console URL
    // is the one that fills api_url.
    a.console_url = "http://192.168.1.20:8080";
    NodeOptions given = options("inproc");
    given.action_backend = "inproc://mine/action_bus/backend";
    NodeOptions want = given;
    want.api_url = "http://192.168.1.20:8080";
    want.message_xsub = "inproc://korvane/message_bus/xsub";
    want.message_xpub = "inproc://korvane/message_bus/xpub";
    want.service_frontend = "inproc://korvane/service_bus/frontend";
    want.service_backend = "inproc://korvane/service_bus/backend";
    want.action_frontend = "inproc://korvane/action_bus/frontend";
    cases.push_back({"inproc_fills_the_prefix_and_the_console_url", a, given, want});
  }
  {
    NodeOptions want = options("ws");
    want.ws_url = "http://192.168.1.20:15570";
    want.api_url = "http://192.168.1.20:15570";
    cases.push_back({"ws_takes_the_api_url_and_no_endpoints", announcement(), options("ws"), want});
    NodeOptions given = options("ws");
    given.ws_url = "http://10.0.0.1:15570";
    // Only ws_url follows the caller here; api_url stays as set above, because it was not given
    // and is still taken from the announcement.
    want.ws_url = given.ws_url;
    cases.push_back({"ws_keeps_its_own_url", announcement(), given, want});
  }
  {
    BrokerAnnouncement a = announcement();
    a.tcp_ports.reset();
    cases.push_back({"tcp_without_ports", a, options("tcp"), std::unexpected("discovery announce missing tcp ports")});
    // Starts from a fresh copy, as the case before dropped the ports. Index 4 is the action
    // frontend, and 65536 is one above the largest port number.
    a = announcement();
    (*a.tcp_ports)[4] = 65536;
    cases.push_back(
        {"tcp_port_out_of_range", a, options("tcp"), std::unexpected("discovery announce invalid action_frontend port 65536")});
    // Same bad port, but the caller's own action frontend means it is not needed, so it must not
    // fail the rest.
    NodeOptions given = options("tcp");
    given.action_frontend = "tcp://h:1";
    NodeOptions want = given;
    want.host = "192.168.1.20";
    want.api_url = "http://192.168.1.20:15570";
    want.message_xsub = "tcp://192.168.1.20:15560";
    want.message_xpub = "tcp://192.168.1.20:15561";
    want.service_frontend = "tcp://192.168.1.20:15662";
    want.service_backend = "tcp://192.168.1.20:15663";
    want.action_backend = "tcp://192.168.1.20:15665";
    cases.push_back({"tcp_port_out_of_range_unused_when_set", a, given, want});
  }
  {
    // All three can be dropped at once because each transport complains only about the one it
    // needs.
    BrokerAnnouncement a = announcement();
    a.ipc_dir.reset();
    a.inproc_prefix.reset();
    a.api_url.reset();
    cases.push_back(
        {"ipc_without_dir", a, options("ipc"), std::unexpected("discovery announce has no ipc_dir (broker may be --tcp-only)")});
    cases.push_back({"inproc_without_prefix", a, options("inproc"),
                     std::unexpected("discovery announce has no inproc_prefix (broker may be --tcp-only)")});
    // The console URL is still announced here, and it does not stand in for the missing API URL.
    cases.push_back({"ws_without_api_url", a, options("ws"), std::unexpected("discovery announce has no ws_url / apiUrl")});
  }
  // Transport names are matched by case, so "TCP" is unknown.
  cases.push_back({"upper_case_transport", announcement(), options("TCP"),
                   std::unexpected(R"(discovery apply: unknown transport "TCP")")});
  // The quote and the line break come out escaped, which keeps the message on one line.
  cases.push_back({"transport_is_quoted", announcement(), options("t\"x\n"),
                   std::unexpected(R"(discovery apply: unknown transport "t\"x\n")")});
  return cases;
}

TEST(ApplyAnnouncement, FillsPerTransportAndFailsWithItsTexts) {
  for (const auto& c : apply_cases()) {
    const auto got = apply_announcement(c.announcement, c.given);
    if (c.want) {
      // Stops the test here, since reading the value of a failed result below would be undefined.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // Each failure in the table is of the same kind, so only the text tells them apart.
      EXPECT_EQ(got.error().kind(), errors::BusErrorKind::Protocol) << c.name;
      EXPECT_EQ(got.error().to_string(), c.want.error()) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvane::runtime
