/*
 * Checks how the control-plane endpoint is chosen from a service frontend, a host and a transport,
 * and what the ledger stores of the same three inputs. Both parts are tables of cases run through
 * one parameterised test each. In both, a frontend is trimmed first, and a blank one counts as not
 * given. A last test pins the state of a new ledger.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/control_plane.hpp"
#include "runtime/control_plane_ledger.hpp"

namespace korvane::runtime_test {
namespace {

using runtime::ControlPlaneLedger;
using runtime::control_plane::control_plane_endpoint;

// An expected value of nullopt means that no endpoint can be formed, which differs from an empty
// string.
struct EndpointCase {
  const char* name;
  std::optional<std::string> service_frontend;
  std::string host;
  std::string transport;
  std::optional<std::string> expected;
};

class ControlPlaneEndpoint : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(ControlPlaneEndpoint, FollowsTheFrontendThenTransportRule) {
  const auto& c = GetParam();
  EXPECT_EQ(control_plane_endpoint(c.service_frontend, c.host, c.transport), c.expected);
}

// A frontend that is not blank wins over host and transport; otherwise the transport decides. For
// example, "   " with host "robot" and "tcp" gives the host with the default port, while "ws"
// ignores its host and uses the loopback address. The case name becomes part of the test name, so
// it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Rule, ControlPlaneEndpoint,
    ::testing::Values(
        EndpointCase{"GivenFrontendIsTrimmed", " \ttcp://10.0.0.2:7000 \n", "h", "tcp", "tcp://10.0.0.2:7000"},
        EndpointCase{"GivenFrontendWinsOverWs", "ipc:///run/f.ipc", "h", "ws", "ipc:///run/f.ipc"},
        EndpointCase{"BlankFrontendCountsAsNotGiven", "   ", "robot", "tcp", "tcp://robot:15662"},
        EndpointCase{"TcpUsesHostAndDefaultPort", std::nullopt, "localhost", "tcp", "tcp://localhost:15662"},
        EndpointCase{"WsUsesLocalTcpWhateverTheHost", std::nullopt, "far.example", "ws", "tcp://127.0.0.1:15662"},
        EndpointCase{"IpcUsesDefaultDirectory", std::nullopt, "h", "ipc",
                     "ipc:///tmp/korvane/service_bus_frontend.ipc"},
        EndpointCase{"InprocUsesDefaultPrefix", std::nullopt, "h", "inproc", "inproc://korvane/service_bus/frontend"},
        EndpointCase{"UnknownTransportHasNone", std::nullopt, "h", "udp", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct LedgerEndpointsCase {
  const char* name;
  std::optional<std::string> service_frontend;
  std::optional<std::string> stored;
};

class LedgerUpdateEndpoints : public ::testing::TestWithParam<LedgerEndpointsCase> {};

TEST_P(LedgerUpdateEndpoints, StoresTrimmedFrontendHostAndTransport) {
  const auto& c = GetParam();
  auto ledger = ControlPlaneLedger::create();
  ledger->update_endpoints(c.service_frontend, "robot", "ipc");
  // The frontend is the first argument of update_endpoints() but the last field of Endpoints, so
  // mind the order when adding cases.
  EXPECT_EQ(ledger->endpoints(), (ControlPlaneLedger::Endpoints{"robot", "ipc", c.stored}));
}

INSTANTIATE_TEST_SUITE_P(Frontends, LedgerUpdateEndpoints,
                         ::testing::Values(LedgerEndpointsCase{"Absent", std::nullopt, std::nullopt},
                                           LedgerEndpointsCase{"Blank", " \t ", std::nullopt},
                                           LedgerEndpointsCase{"Padded", "  tcp://a:1 ", "tcp://a:1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Host and transport have usable defaults before any update, so a ledger can work out an endpoint
// from the start.
TEST(ControlPlaneLedger, StartsWithLocalhostTcpAndNothingRemembered) {
  auto ledger = ControlPlaneLedger::create();
  EXPECT_EQ(ledger->endpoints(), (ControlPlaneLedger::Endpoints{"localhost", "tcp", std::nullopt}));
  EXPECT_TRUE(ledger->guards().empty());
  EXPECT_TRUE(ledger->topic_types().empty());
}

}  // namespace
}  // namespace korvane::runtime_test
