/*
 * Follows broker sessions from start to shutdown: whether they need discovery, how they move
 * between states on their own thread, and what waiters, callbacks, the reconnect hook and the log
 * get to see. A test typically starts a session, switches the scripted discovery endpoint between
 * serving and failing, and compares the recorded events. One fixture uses a real broker instead,
 * stopped and started again on the same API port. Waiters can be woken before callbacks have run,
 * so a test waits for the recorded event before it compares the whole list.
 */
#include "runtime/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "broker/handle/broker.hpp"
#include "broker/parse_config/config.hpp"
#include "common/uuid.hpp"
#include "session_fixtures.hpp"
#include "support/log_capture.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using common::log::Level;
using Mode = ScriptedDiscovery::Mode;
using S = ConnectionState;

// The log target by which the session's own lines are told from those of other components in the
// same capture.
constexpr const char* kTarget = "korvane::runtime::session";

// An empty prefix matches any message, which gives all session lines of one level.
std::vector<test_support::LogEntry> session_lines(const test_support::LogCapture& logs, Level level,
                                                  std::string_view prefix) {
  std::vector<test_support::LogEntry> found;
  for (const auto& e : logs.entries()) {
    if (e.target == kTarget && e.level == level && e.message.starts_with(prefix)) found.push_back(e);
  }
  return found;
}

// A tcp node with no endpoints and a given API URL, so it has to discover and asks the test's own
// server rather than the default address.
NodeOptions discovering_options(const std::string& api_url) {
  NodeOptions o = NodeOptions::empty_endpoints("127.0.0.1");
  o.api_url = api_url;
  return o;
}

TEST(ConnectionStateDisplay, WritesItsWord) {
  const std::pair<S, const char*> rows[] = {
      {S::created, "created"},       {S::discovering, "discovering"},   {S::connecting, "connecting"},
      {S::connected, "connected"},   {S::reconnecting, "reconnecting"}, {S::shutdown, "shutdown"},
  };
  // Checks two separate paths: the fmt formatter, and the printing that GoogleTest uses in failure
  // messages.
  for (const auto& [state, word] : rows) {
    EXPECT_EQ(fmt::format("{}", state), word);
    EXPECT_EQ(testing::PrintToString(state), word);
  }
}

// A "ws" node or a non-empty API URL needs discovery whatever else is set. Without them, a tcp
// node needs it only if no endpoint is known, and one is enough; inproc and ipc nodes as listed
// here do not need it.
TEST(SessionNeedsDiscovery, DecidedFromTransportEndpointsAndApiUrl) {
  struct Row {
    const char* name;
    NodeOptions options;
    bool needs;
  };
  const Row rows[] = {
      {"tcp without endpoints", NodeOptions::empty_endpoints("h"), true},
      {"tcp with message xsub only", NodeOptions{.host = "h", .transport = "tcp", .message_xsub = "tcp://h:1"}, false},
      {"tcp with an endpoint and an empty api url",
       NodeOptions{.host = "h", .transport = "tcp", .api_url = "", .action_frontend = "tcp://h:1"}, false},
      {"tcp with an endpoint and an api url",
       NodeOptions{.host = "h", .transport = "tcp", .api_url = "http://h:1", .action_frontend = "tcp://h:1"}, true},
      {"inproc without endpoints", NodeOptions{.host = "h", .transport = "inproc"}, false},
      {"inproc with an api url", NodeOptions{.host = "h", .transport = "inproc", .api_url = "http://h:1"}, true},
      {"ipc preset", NodeOptions::ipc_at("/tmp/x"), false},
      {"ws even with every endpoint", [] {
         // The preset fills six endpoints and no API URL, which alone would mean no discovery, so
         // the changed transport is the one reason for the expected true.
         NodeOptions o = NodeOptions::inproc_at("p");
         o.transport = "ws";
         return o;
       }(),
       true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(needs_discovery(row.options), row.needs) << row.name;
  }
}

TEST(BrokerSessionLocal, KnownEndpointsConnectAtOnceWithoutDiscovery) {
  const std::pair<const char*, NodeOptions> rows[] = {
      {"message xsub only", NodeOptions{.host = "localhost", .transport = "tcp", .message_xsub = "tcp://127.0.0.1:1"}},
      {"inproc without endpoints", NodeOptions{.host = "localhost", .transport = "inproc"}},
      {"ipc preset", NodeOptions::ipc_at("/tmp/korvane/none")},
  };
  for (const auto& [name, options] : rows) {
    SCOPED_TRACE(name);
    // Declared before the session, so it captures from the very start and outlives the session
    // thread.
    test_support::LogCapture logs(Level::Debug);
    EventRecorder recorder;
    BrokerSession session = BrokerSession::start(options, fast_settings(), {recorder.callback()});
    EXPECT_TRUE(session.wait_for_broker(20s));
    // Callbacks run after the change is stored, so a waiter may see it first.
    ASSERT_TRUE(recorder.wait_for_event({S::connecting, S::connected, "local endpoints"}));
    // The state passes through connecting even though there is nothing to look up, and never
    // enters discovering.
    EXPECT_EQ(recorder.events(), (std::vector<Event>{{S::created, S::connecting, "endpoints known"},
                                                      {S::connecting, S::connected, "local endpoints"}}));
    EXPECT_EQ(session.options(), options);
    // Stopping the thread first makes the empty log final. Otherwise a late line could still come
    // after the check.
    session.shutdown();
    EXPECT_TRUE(logs.entries().empty()) << "no discovery was attempted";
  }
}

TEST(BrokerSessionDiscovery, InprocWithApiUrlDiscoversItsEndpoints) {
  ScriptedDiscovery discovery(Mode::serve);
  EventRecorder recorder;
  NodeOptions given{.host = "localhost", .transport = "inproc", .api_url = discovery.base_url()};
  BrokerSession session = BrokerSession::start(given, fast_settings(), {recorder.callback()});

  ASSERT_TRUE(session.wait_for_broker(20s));
  ASSERT_TRUE(recorder.wait_for_event({S::discovering, S::connected, "discover ok"}));
  EXPECT_EQ(recorder.events(), (std::vector<Event>{{S::created, S::discovering, "start discover"},
                                                    {S::discovering, S::connected, "discover ok"}}));
  // The document's prefix is "korvane", so the result equals the inproc preset for it. The tcp
  // addresses in the document are not used, and the host stays localhost although the document
  // advertises 127.0.0.1.
  NodeOptions want = NodeOptions::inproc_at("korvane");
  want.api_url = discovery.base_url();
  EXPECT_EQ(session.options(), want);
}

TEST(BrokerSessionDiscovery, FailuresReachCallbacksOnceLogOneWarningAndBackOffToTheLimit) {
  ScriptedDiscovery discovery(Mode::fail);
  test_support::LogCapture logs(Level::Debug);
  EventRecorder recorder;
  SessionSettings settings = fast_settings();
  // Doubling from 50 ms reaches the limit of 400 ms in the fourth pause, which leaves several
  // pauses at the limit to measure.
  settings.first_pause = 50ms;
  settings.max_pause = 400ms;
  BrokerSession session = BrokerSession::start(discovering_options(discovery.base_url()), settings,
                                               {recorder.callback()});

  // Eight requests give the seven gaps measured below.
  ASSERT_TRUE(discovery.wait_for_requests(8));
  session.shutdown();

  // The failures leave no event: the session stays in discovering however often it retries.
  EXPECT_EQ(recorder.events(), (std::vector<Event>{{S::created, S::discovering, "start discover"},
                                                    {S::discovering, S::shutdown, "shutdown"}}));
  const auto warnings = session_lines(logs, Level::Warn, "");
  // Only the first failure in a row warns; the later ones go to the debug level.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].message.starts_with("auto-discover failed for node (start broker / check --api-listen): "
                                              "discover GET " +
                                              discovery.base_url() + "/api/v1/discover failed: "))
      << warnings[0].message;
  // Of eight requests the first is the warning and the eighth may be cut short by the shutdown, so
  // failures two to seven are certain: six lines.
  EXPECT_GE(session_lines(logs, Level::Debug, "auto-discover retry failed: discover GET ").size(), 6u);

  // Each pause is at least its planned length: 50, 100, 200, then 400 ms
  // for good. A pause still doubling would keep the last gaps above 800 ms.
  const auto arrivals = discovery.arrivals();
  const std::chrono::milliseconds planned[] = {50ms, 100ms, 200ms, 400ms, 400ms, 400ms, 400ms};
  for (std::size_t i = 0; i < std::size(planned); ++i) {
    EXPECT_GE(arrivals[i + 1] - arrivals[i], planned[i]) << "gap " << i;
  }
  // Only the last gap has an upper bound. With doubling unchecked it would be 50 ms times 64, or
  // 3200 ms, so 800 ms leaves a slow machine 400 ms of slack and still tells the two apart.
  EXPECT_LT(arrivals[7] - arrivals[6], 800ms);
}

TEST(BrokerSessionDiscovery, FollowsTheBrokerAwayAndBack) {
  ScriptedDiscovery discovery(Mode::serve);
  test_support::LogCapture logs(Level::Debug);
  EventRecorder recorder;
  std::atomic<int> hook_runs{0};
  BrokerSession session = BrokerSession::start(discovering_options(discovery.base_url()), fast_settings(),
                                               {recorder.callback()});
  session.set_reconnect_hook(make_reconnect_hook([&] { ++hook_runs; }));
  // The session must be connected before the endpoint fails, or the failure would count as a first
  // discovery and not as a lost broker.
  ASSERT_TRUE(session.wait_for_broker(20s));
  const NodeOptions first = session.options();
  EXPECT_EQ(first.message_xsub, "tcp://127.0.0.1:25560");

  const auto away = std::chrono::steady_clock::now();
  discovery.set_mode(Mode::fail);
  // Completes the first round of loss and retry. Further rounds may follow before the events are
  // copied, hence the comparison of a slice.
  ASSERT_TRUE(recorder.wait_for_event({S::connecting, S::reconnecting, "discover failed"}));
  const std::vector<Event> events = recorder.events();
  ASSERT_GE(events.size(), 5u);
  // Positions 0 and 1 are the start of discovery and the first connection, so the loss begins at
  // position 2.
  const std::vector<Event> lost(events.begin() + 2, events.begin() + 5);
  EXPECT_EQ(lost, (std::vector<Event>{{S::connected, S::reconnecting, "liveness lost"},
                                      {S::reconnecting, S::connecting, "retry"},
                                      {S::connecting, S::reconnecting, "discover failed"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - away, 10s);
  // The failed check on a connected node is logged once at debug level; the retries that follow
  // are logged as discovery failures.
  EXPECT_EQ(session_lines(logs, Level::Debug, "broker liveness lost: discover GET ").size(), 1u);
  // The last success cleared the warning, so the first failure warns again.
  EXPECT_EQ(session_lines(logs, Level::Warn, "auto-discover failed for node").size(), 1u);

  discovery.set_mode(Mode::serve);
  // The first connection came from discovering, so an event that starts from connecting can only
  // be the return.
  ASSERT_TRUE(recorder.wait_for_event({S::connecting, S::connected, "discover ok"}));
  EXPECT_TRUE(session.wait_for_broker(0s));
  // Back through connecting, not directly from reconnecting: no hook.
  EXPECT_EQ(hook_runs.load(), 0);
  EXPECT_EQ(session.options(), first);
}

// A real broker: discovered, stopped, and started again on the same API port.
class BrokerSessionWithBroker : public testing::Test {
 protected:
  static broker::parse_config::KorvaneConfig config(std::uint16_t api_port) {
    broker::parse_config::KorvaneConfig c;
    c.console.console_enabled = false;
    // Parsing gives a result that is dereferenced unchecked; the text is a fixed address with a
    // number of at most 65535, so it parses. Port 0 lets the system choose a free port.
    c.gateway.api_listen = *broker::parse_config::SocketAddress::parse("127.0.0.1:" + std::to_string(api_port));
    c.advertise_host = "127.0.0.1";
    // A fresh id for each start, so the broker that returns is a different one to the session, and
    // the reconnection must not depend on the old id.
    c.message.broker_id = common::uuid_v4_hyphenated();
    // Port 0 again, so parallel test runs do not collide. The real ports are known only after the
    // start and are read from the broker.
    c.message.xsub_bind = c.message.xpub_bind = "tcp://127.0.0.1:0";
    c.service.frontend_bind = c.service.backend_bind = "tcp://127.0.0.1:0";
    c.action.frontend_bind = c.action.backend_bind = "tcp://127.0.0.1:0";
    return c;
  }

  // The banner goes to standard output; keep it out of the test log.
  static errors::Result<broker::handle::KorvaneBroker> start_broker(std::uint16_t api_port) {
    // Captures must not nest, so this one is closed again before returning, for a failed start as
    // well as a good one.
    testing::internal::CaptureStdout();
    auto started = broker::handle::KorvaneBroker::start(config(api_port));
    testing::internal::GetCapturedStdout();
    return started;
  }

  // Runs even after a failed ASSERT in the test body. The optional is empty if the first start
  // failed, and the broker is already stopped if the test ended between stop and restart.
  void TearDown() override {
    if (broker_ && broker_->running()) {
      EXPECT_TRUE(broker_->stop().has_value());
    }
  }

  std::optional<broker::handle::KorvaneBroker> broker_;
};

TEST_F(BrokerSessionWithBroker, DiscoversTheBrokerNoticesItGoneAndReconnectsWhenItReturns) {
  auto started = start_broker(0);
  ASSERT_TRUE(started.has_value()) << started.error().chain();
  broker_.emplace(std::move(*started));
  // The first start took whatever port was free; the restart has to ask for this very number,
  // since the session keeps asking at the same URL.
  const std::uint16_t api_port = broker_->api_address().port();
  const std::string api = "http://127.0.0.1:" + std::to_string(api_port);

  EventRecorder recorder;
  BrokerSession session = BrokerSession::start(discovering_options(api), fast_settings(), {recorder.callback()});
  ASSERT_TRUE(session.wait_for_broker(20s));
  ASSERT_TRUE(recorder.wait_for_event({S::discovering, S::connected, "discover ok"}));
  EXPECT_EQ(recorder.events(), (std::vector<Event>{{S::created, S::discovering, "start discover"},
                                                    {S::discovering, S::connected, "discover ok"}}));
  const NodeOptions found = session.options();
  // The configured binds end in port 0, so equality with the broker's reported endpoints shows
  // that the document carried the real ports.
  EXPECT_EQ(found.message_xsub, broker_->message_xsub());
  EXPECT_EQ(found.message_xpub, broker_->message_xpub());
  EXPECT_EQ(found.service_frontend, broker_->service_frontend());
  EXPECT_EQ(found.service_backend, broker_->service_backend());
  EXPECT_EQ(found.action_frontend, broker_->action_frontend());
  EXPECT_EQ(found.action_backend, broker_->action_backend());
  EXPECT_EQ(found.api_url, api);

  ASSERT_TRUE(broker_->stop().has_value());
  ASSERT_TRUE(recorder.wait_for_event({S::connected, S::reconnecting, "liveness lost"}));
  // Losing the broker also takes back the answer for waiters, not just for callbacks.
  EXPECT_FALSE(session.wait_for_broker(0s));

  // The port was just released; a start may briefly find it taken.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    // A failed start is an expected outcome here and is tried again every 50 ms until the
    // deadline.
    auto again = start_broker(api_port);
    if (again) {
      broker_.reset();
      broker_.emplace(std::move(*again));
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << again.error().chain();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(recorder.wait_for_event({S::connecting, S::connected, "discover ok"}));
  EXPECT_TRUE(session.wait_for_broker(0s));
  // Endpoints once known stay: the new broker only answered the check.
  EXPECT_EQ(session.options(), found);
}

TEST(BrokerSessionWait, ReturnsAsSoonAsTheSessionConnects) {
  ScriptedDiscovery discovery(Mode::fail);
  BrokerSession session = BrokerSession::start(discovering_options(discovery.base_url()), fast_settings());
  // One request has arrived, so the session is running and still without a connection when the
  // waits below are tried.
  ASSERT_TRUE(discovery.wait_for_requests(1));
  EXPECT_FALSE(session.wait_for_broker(0s));
  EXPECT_FALSE(session.wait_for_broker(50ms));

  // The waiter may begin before or after the switch to serve, and has to return true in both
  // orders.
  auto waiter = std::async(std::launch::async, [&] { return session.wait_for_broker(60s); });
  discovery.set_mode(Mode::serve);
  // The limit is half the waiter's own 60 seconds, so a waiter that slept through its full time
  // instead of being woken would fail here.
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(session.wait_for_broker(0s));
}

TEST(BrokerSessionWait, ReturnsFalseWhenTheSessionShutsDown) {
  ScriptedDiscovery discovery(Mode::fail);
  EventRecorder recorder;
  BrokerSession session = BrokerSession::start(discovering_options(discovery.base_url()), fast_settings(),
                                               {recorder.callback()});
  ASSERT_TRUE(recorder.wait_for_event({S::created, S::discovering, "start discover"}));
  // No time-out means waiting without a limit, so only a connection or the shutdown can end this
  // call.
  auto unlimited = std::async(std::launch::async, [&] { return session.wait_for_broker(std::nullopt); });
  auto limited = std::async(std::launch::async, [&] { return session.wait_for_broker(3600s); });
  // Must wake both waiters, and a waiter that begins only afterwards must return at once. The
  // future of std::async blocks in its destructor, so a waiter that missed this would hang the
  // test.
  session.shutdown();
  ASSERT_EQ(unlimited.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(limited.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(unlimited.get());
  EXPECT_FALSE(limited.get());
}

TEST(BrokerSessionWait, HugeTimeOutWaitsWithoutOverflow) {
  BrokerSession session =
      BrokerSession::start(NodeOptions{.host = "localhost", .transport = "inproc"}, fast_settings());
  // Added to the present time, the largest duration would overflow a signed 64-bit count and could
  // give a deadline in the past, and so a false result.
  EXPECT_TRUE(session.wait_for_broker(std::chrono::nanoseconds::max()));
  // A negative time-out still looks at the state once, and the session is connected by now.
  EXPECT_TRUE(session.wait_for_broker(-1s));
}

TEST(BrokerSessionShutdown, IsFinal) {
  EventRecorder recorder;
  BrokerSession session = BrokerSession::start(NodeOptions{.host = "localhost", .transport = "inproc"},
                                               fast_settings(), {recorder.callback()});
  ASSERT_TRUE(recorder.wait_for_event({S::connecting, S::connected, "local endpoints"}));
  EXPECT_TRUE(session.has_thread());

  session.shutdown();
  EXPECT_EQ(session.state(), S::shutdown);
  // Shutdown from another thread joins the session thread, so nothing runs any more when it
  // returns.
  EXPECT_FALSE(session.has_thread());
  EXPECT_EQ(recorder.events().back(), (Event{S::connected, S::shutdown, "shutdown"}));
  // Even an unlimited wait returns at once, because a session that is shut down can never connect.
  EXPECT_FALSE(session.wait_for_broker(std::nullopt));
  EXPECT_FALSE(session.wait_for_broker(0s));

  // A late report from a runtime and a second shutdown both have to be harmless: no change of
  // state and no event.
  session.handle().note_transport_up("ws open");
  session.shutdown();
  EXPECT_EQ(session.state(), S::shutdown);
  // The three are connecting, connected and shutdown.
  EXPECT_EQ(recorder.events().size(), 3u) << "nothing after the shutdown reached a callback";
}

TEST(BrokerSessionShutdown, FromACallbackOnTheSessionThreadDoesNotWaitForItself) {
  ScriptedDiscovery discovery(Mode::fail);
  EventRecorder recorder;
  // Shared with the callback, so the promise outlives set_value even if this thread wakes and
  // moves on while that call is still returning.
  auto stopped_on = std::make_shared<std::promise<std::thread::id>>();
  // The callback needs a session to refer to, which exists only after start, so the variable comes
  // first. It is captured by reference and must not move or end while the callback can run.
  std::optional<BrokerSession> session;
  session.emplace(BrokerSession::start(discovering_options(discovery.base_url()), fast_settings(),
                                       {recorder.callback()}));
  // Discovery still fails at this point, so the callback is in place before the first connection
  // and cannot miss it.
  session->add_on_connection_event(
      make_connection_event_callback([&session, stopped_on](ConnectionState, ConnectionState now, std::string_view) {
        // The shutdown below is itself reported to this callback. Without this filter that inner
        // call would shut down again and set the promise a second time, which throws.
        if (now != S::connected) return;
        session->shutdown();
        stopped_on->set_value(std::this_thread::get_id());
      }));
  auto done = stopped_on->get_future();
  ASSERT_TRUE(discovery.wait_for_requests(1));
  discovery.set_mode(Mode::serve);

  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  // Makes sure the case is the intended one, a shutdown on the session's own thread, where a join
  // would wait for itself for ever.
  EXPECT_NE(done.get(), std::this_thread::get_id());
  EXPECT_EQ(session->state(), S::shutdown);
  EXPECT_EQ(recorder.events().back(), (Event{S::connected, S::shutdown, "shutdown"}));
  // The session thread could not join itself; a shutdown from here does.
  EXPECT_TRUE(session->has_thread());
  session->shutdown();
  EXPECT_FALSE(session->has_thread());
  session.reset();
}

TEST(BrokerSessionCallbacks, AThrowingCallbackKeepsTheOthersAndTheSessionRunning) {
  ScriptedDiscovery discovery(Mode::serve);
  EventRecorder recorder;
  // Throws on every change, so the first event already puts the session thread to the test.
  auto thrower = make_connection_event_callback(
      [](ConnectionState, ConnectionState, std::string_view) { throw std::runtime_error("callback broke"); });
  // The order matters: the thrower comes first, so the recorder behind it hears nothing if an
  // exception ends the round of callbacks.
  BrokerSession session = BrokerSession::start(discovering_options(discovery.base_url()), fast_settings(),
                                               {thrower, recorder.callback()});
  ASSERT_TRUE(session.wait_for_broker(20s));
  discovery.set_mode(Mode::fail);
  // A later change still arrives, so after several throws the session thread keeps checking and
  // the recorder is still called.
  EXPECT_TRUE(recorder.wait_for_event({S::connected, S::reconnecting, "liveness lost"}));
}

}  // namespace
}  // namespace korvane::runtime
