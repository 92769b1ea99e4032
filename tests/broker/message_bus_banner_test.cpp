// The message bus thread's info banner: the endpoints it bound and how it
// forwards.
#include <gtest/gtest.h>

#include <string>

#include "common/log.hpp"
#include "support/log_capture.hpp"
#include "support/message_bus_fixture.hpp"

namespace korvane::test {
namespace {

using common::log::Level;
using test_support::LogCapture;
using test_support::LogEntry;

// Takes the Info entry logged under the message bus target. The placeholder text makes a missing
// banner show up as a readable mismatch instead of dereferencing an empty result.
std::string banner(const LogCapture& capture) {
  auto entry = capture.find([](const LogEntry& e) {
    return e.level == Level::Info && e.target == "korvane::broker::message_bus";
  });
  return entry ? entry->message : "(no banner)";
}

TEST(MessageBusBanner, ListsTheThreeEndpointsOfEachSocketInBindOrderAndTheCaptureMode) {
  // The capture must exist before the bus, because the banner is logged while the bus starts.
  LogCapture capture(Level::Info);
  MessageBusFixture bus({.with_metrics = true});

  // Endpoints come from the fixture, so no address is written out here. Publishers connect to the
  // XSUB side, which is listed first, and each side runs tcp, inproc, ipc. The last two literals
  // join into a single line.
  EXPECT_EQ(banner(capture), "message_bus_broker proxy started\n"
                             "  publishers (PUB) connect ->\n"
                             "    " + bus.xsub(Transport::Tcp) + "\n"
                             "    " + bus.xsub(Transport::Inproc) + "\n"
                             "    " + bus.xsub(Transport::Ipc) + "\n"
                             "  subscribers (SUB) connect ->\n"
                             "    " + bus.xpub(Transport::Tcp) + "\n"
                             "    " + bus.xpub(Transport::Inproc) + "\n"
                             "    " + bus.xpub(Transport::Ipc) + "\n"
                             "  transports: tcp + inproc + ipc per socket\n"
                             "  forwarding: opaque multipart frames (libzmq proxy_steerable + side-thread capture "
                             "metrics)");
}

TEST(MessageBusBanner, TcpOnlyWithoutMetricsListsOneEndpointPerSocket) {
  LogCapture capture(Level::Info);
  // Each option changes its own part of the text: without aliases the inproc and ipc lines go and
  // the transports line reads "tcp only"; without metrics the forwarding line loses its capture
  // suffix.
  MessageBusFixture bus({.with_metrics = false, .bind_aliases = false});

  EXPECT_EQ(banner(capture), "message_bus_broker proxy started\n"
                             "  publishers (PUB) connect ->\n"
                             "    " + bus.xsub(Transport::Tcp) + "\n"
                             "  subscribers (SUB) connect ->\n"
                             "    " + bus.xpub(Transport::Tcp) + "\n"
                             "  transports: tcp only\n"
                             "  forwarding: opaque multipart frames (libzmq proxy_steerable)");
}

}  // namespace
}  // namespace korvane::test
