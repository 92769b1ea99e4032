// A "ws" node's session as its WebSocket runtime drives it through a
// SessionHandle: the tests play the runtime's connection task.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/session.hpp"
#include "session_fixtures.hpp"
#include "support/log_capture.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using common::log::Level;
using Mode = ScriptedDiscovery::Mode;
using S = ConnectionState;

// Held requests must outlast the test's steps.
SessionSettings ws_settings() {
  SessionSettings s = fast_settings();
  s.discover_timeout = 30s;
  return s;
}

// For a "ws" node the document is only half of a connection, so discovery stops at connecting and
// the runtime's report completes it.
TEST(SessionHandleWs, DiscoveryAloneLeavesTheNodeConnectingUntilItsSocketOpens) {
  ScriptedDiscovery discovery(Mode::serve);
  EventRecorder recorder;
  BrokerSession session = BrokerSession::start(NodeOptions::ws_at(discovery.base_url()), ws_settings(),
                                               {recorder.callback()});
  ASSERT_TRUE(recorder.wait_for_event({S::discovering, S::connecting, "discover ok, waiting for socket"}));
  // A zero time-out asks for the present state without waiting.
  EXPECT_FALSE(session.wait_for_broker(0s));
  // Asked at the WebSocket URL, which the document leaves as given.
  EXPECT_GE(discovery.requests(), 1);
  EXPECT_EQ(session.options().ws_url, discovery.base_url());
  EXPECT_EQ(session.options().api_url, discovery.base_url());

  // The change and its callbacks happen inside this call, on the calling thread. That is why the
  // events can be compared right after it without another wait.
  session.handle().note_transport_up("ws open");
  EXPECT_TRUE(session.wait_for_broker(0s));
  EXPECT_EQ(recorder.events(), (std::vector<Event>{{S::created, S::discovering, "start discover"},
                                                    {S::discovering, S::connecting, "discover ok, waiting for socket"},
                                                    {S::connecting, S::connected, "ws open"}}));
}

TEST(SessionHandleWs, AnOpenSocketKeepsTheNodeConnectedWhileDiscoveryFails) {
  ScriptedDiscovery discovery(Mode::hold);
  test_support::LogCapture logs(Level::Debug);
  EventRecorder recorder;
  BrokerSession session = BrokerSession::start(NodeOptions::ws_at(discovery.base_url()), ws_settings(),
                                               {recorder.callback()});
  // The first discovery request is now stuck in the server, so the session stays in discovering
  // while the two reports below are made.
  ASSERT_TRUE(discovery.wait_for_held());
  const SessionHandle handle = session.handle();
  handle.note_transport_down("ws connect failed");  // discovering: no change
  // Goes from discovering straight to connected, although no document has arrived yet.
  handle.note_transport_up("ws open");
  discovery.set_mode(Mode::fail);

  // The log line is the signal that the failed answer has been handled. Checking the state any
  // earlier would pass even if the failure were about to disconnect the node.
  ASSERT_TRUE(logs.wait_for(
      [](const test_support::LogEntry& e) { return e.message.starts_with("broker liveness lost: discover GET "); },
      20s));
  EXPECT_EQ(session.state(), S::connected);
  EXPECT_EQ(recorder.events(), (std::vector<Event>{{S::created, S::discovering, "start discover"},
                                                    {S::discovering, S::connected, "ws open"}}));
}

// The reconnect hook belongs to the direct step from reconnecting to connected, which a "ws" node
// takes when its socket reopens.
TEST(SessionHandleWs, SocketReopeningWhileReconnectingRunsTheLatestHookAfterTheCallbacks) {
  ScriptedDiscovery discovery(Mode::serve);
  EventRecorder recorder;
  std::atomic<int> replaced_hook_runs{0};
  std::atomic<std::thread::id> hook_thread{};
  BrokerSession session = BrokerSession::start(NodeOptions::ws_at(discovery.base_url()), ws_settings(),
                                               {recorder.callback()});
  session.set_reconnect_hook(make_reconnect_hook([&] { ++replaced_hook_runs; }));
  // Replaces the hook set just before, so the first counter has to stay at zero.
  session.set_reconnect_hook(make_reconnect_hook([&] {
    hook_thread = std::this_thread::get_id();
    recorder.mark("hook");
  }));
  const SessionHandle handle = session.handle();
  ASSERT_TRUE(recorder.wait_for_event({S::discovering, S::connecting, "discover ok, waiting for socket"}));
  handle.note_transport_up("ws open");

  // Hold the next liveness check, so the session thread stays out of the
  // way while the socket closes and reopens.
  discovery.set_mode(Mode::hold);
  ASSERT_TRUE(discovery.wait_for_held());
  // The session thread is waiting for its held answer, so the two changes below come from this
  // thread alone and their order is fixed.
  handle.note_transport_down("ws closed");
  EXPECT_FALSE(session.wait_for_broker(0s));
  handle.note_transport_up("ws open");

  EXPECT_TRUE(session.wait_for_broker(0s));
  // The hook runs inside note_transport_up on the caller's thread, so a slow hook would hold up
  // the runtime's connection task.
  EXPECT_EQ(hook_thread.load(), std::this_thread::get_id());
  EXPECT_EQ(replaced_hook_runs.load(), 0);
  const std::vector<std::string> journal = recorder.journal();
  ASSERT_GE(journal.size(), 2u);
  // The last two entries show the order within the reopening: callbacks hear of the connection
  // first, then the hook runs.
  EXPECT_EQ(std::vector<std::string>(journal.end() - 2, journal.end()), (std::vector<std::string>{"event", "hook"}));
  EXPECT_EQ(recorder.events(), (std::vector<Event>{{S::created, S::discovering, "start discover"},
                                                    {S::discovering, S::connecting, "discover ok, waiting for socket"},
                                                    {S::connecting, S::connected, "ws open"},
                                                    {S::connected, S::reconnecting, "ws closed"},
                                                    {S::reconnecting, S::connected, "ws open"}}));

  // The held check then succeeds and changes nothing.
  const int before = discovery.requests();
  discovery.set_mode(Mode::serve);
  // The held request is already in the count, so one more means the session has finished with it
  // and begun its next check.
  ASSERT_TRUE(discovery.wait_for_requests(before + 1));
  EXPECT_EQ(session.state(), S::connected);
  // Five events as before: a successful check on a connected node reports nothing.
  EXPECT_EQ(recorder.events().size(), 5u);
}

}  // namespace
}  // namespace korvane::runtime
