// A node action client end to end through an ActionBusBroker, with raw DEALER
// workers speaking the backend frames as the action server.
#include "runtime/action_client.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "errors/bus_error.hpp"
#include "support/action_bus_fixture.hpp"
#include "support/raw_peer.hpp"
#include "support/service_bus_fixture.hpp"

namespace korvane::runtime {
namespace {

using action_bus::ActionKind;
using action_bus::ActionMessage;
using errors::BusErrorKind;
using test_support::ActionBusFixture;
using test_support::ActionBusOptions;
using test_support::RawFrames;
using test_support::RawPeer;
using test_support::wait_until;
using namespace std::chrono_literals;

// Builds the client straight from an endpoint and a ZeroMQ context, so a test can point it at a
// real broker, at a frontend played by hand or at an endpoint that cannot work. Building it
// reports no connection trouble; that shows only when a goal is sent.
NodeActionClientRaw client_on(std::string endpoint, std::shared_ptr<zmq::context_t> context,
                              const std::string& action = "nav") {
  ActionClientInner inner{ActionClientInner::Zmq{std::move(endpoint), std::move(context), SharedHighWaterMark({8, 8})}};
  return NodeActionClientRaw(action, std::move(inner), std::nullopt);
}

NodeActionClientRaw client_of(const ActionBusFixture& bus) { return client_on(bus.frontend(), bus.context()); }

// What a worker receives: client, action, goal id, kind, body.
RawFrames next_frames(RawPeer& worker) {
  // On a time-out this records a failure and goes on, since a function that returns a value cannot
  // use ASSERT. The fallback of five empty frames keeps the callers' frame indexes and
  // without_client() within bounds.
  auto frames = worker.recv(5s);
  EXPECT_TRUE(frames.has_value()) << "worker received nothing";
  return frames.value_or(RawFrames(5));
}

// Frame 0 is the routing identity of the goal's socket, which a test cannot predict, so it is cut
// off before frames are compared. The input must hold at least one frame.
RawFrames without_client(const RawFrames& frames) { return RawFrames(frames.begin() + 1, frames.end()); }

// Echoes the first three frames of a received message, so the answer is routed to the socket that
// sent it and names the same action and goal. Any message of the goal will do as the source, not
// just the latest one.
void reply(RawPeer& worker, const RawFrames& goal, const std::string& kind, const std::string& body) {
  worker.send({goal[0], goal[1], goal[2], kind, body});
}

// Returns null after recording the failure when the goal could not be sent, so callers assert on
// the pointer before they use it. The error text is read only when the check fails, as a
// successful result holds no error.
std::shared_ptr<GoalHandleCore> send(const NodeActionClientRaw& client, std::string body,
                                     std::optional<std::string> id = std::nullopt,
                                     std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
                                     FeedbackCallback feedback = nullptr) {
  auto goal = client.send_goal(std::move(body), std::move(id), timeout, std::move(feedback));
  EXPECT_TRUE(goal.has_value()) << goal.error().to_string();
  return goal ? *goal : nullptr;
}

// Linux thread names take at most 15 characters and a terminating zero, which is what the buffer
// holds.
std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Follows one goal from GOAL to RESULT: the worker sees the body byte for byte, the callback gets
// only the two feedback messages, and the goal keeps all three messages in the order they were
// sent.
TEST(NodeActionClientTest, FeedbackReachesTheCallbackOnTheGoalThreadAndTheResultEndsTheGoal) {
  ActionBusFixture bus;
  auto worker = bus.worker("w1", "nav");
  auto client = client_of(bus);
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // (thread, body)
  // The callback runs on the goal's thread while the vector belongs to the test thread, so both
  // sides take the mutex. The thread name is read inside the callback because only there does it
  // tell who is calling.
  auto feedback = make_feedback_callback([&](const ActionMessage& m) {
    std::lock_guard lock(mu);
    seen.emplace_back(current_thread_name(), m.body);
  });
  // The explicit length of 4 keeps the zero byte and the "!" after it; built from the literal
  // alone, the string would end at "go" and the test would not notice a body cut at a zero.
  auto goal = send(client, std::string("go\0!", 4), "g1", std::nullopt, feedback);
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->goal_id(), "g1");
  EXPECT_EQ(goal->action_name(), "nav");

  const RawFrames frames = next_frames(*worker);
  EXPECT_EQ(without_client(frames), (RawFrames{"nav", "g1", "GOAL", std::string("go\0!", 4)}));
  reply(*worker, frames, "FEEDBACK", "f1");
  reply(*worker, frames, "FEEDBACK", "f2");
  reply(*worker, frames, "RESULT", "done");

  // The worker sent RESULT after both feedback messages, so once this wait returns, the message
  // list and the callback's records can be checked without any further waiting.
  const auto result = goal->wait_result();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, (ActionMessage{"nav", "g1", ActionKind::Result, "done"}));
  EXPECT_TRUE(goal->done());
  EXPECT_EQ(goal->messages(), (std::vector<ActionMessage>{{"nav", "g1", ActionKind::Feedback, "f1"},
                                                          {"nav", "g1", ActionKind::Feedback, "f2"},
                                                          {"nav", "g1", ActionKind::Result, "done"}}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"action-nav", "f1"}, {"action-nav", "f2"}}));
  }
  // Asked again, the goal answers from what it kept.
  EXPECT_EQ(goal->wait_result(), result);
}

// With no id given, the client makes one of 32 lowercase hex digits. Frame 2 as the worker
// received it must equal goal_id(), so the caller can name the goal the way the server knows it.
TEST(NodeActionClientTest, GoalWithoutIdGetsAFresh32DigitIdThatTheServerSees) {
  ActionBusFixture bus;
  auto worker = bus.worker("w1", "nav");
  auto client = client_of(bus);
  auto goal = send(client, "go");
  ASSERT_TRUE(goal);
  EXPECT_TRUE(std::regex_match(goal->goal_id(), std::regex("[0-9a-f]{32}"))) << goal->goal_id();
  const RawFrames frames = next_frames(*worker);
  EXPECT_EQ(frames[2], goal->goal_id());
  reply(*worker, frames, "RESULT", "ok");
  EXPECT_TRUE(goal->wait_result().has_value());
}

// A cancel is a request and does not settle the goal: the goal ends with whatever the server
// answers. Here that is a RESULT whose body is a CANCELLED error body, which wait_result() turns
// into an error.
TEST(NodeActionClientTest, CancelReachesTheServerAndItsAnswerIsTheGoalsOutcome) {
  ActionBusFixture bus;
  auto worker = bus.worker("w1", "nav");
  auto client = client_of(bus);
  auto goal = send(client, "go", "g1");
  ASSERT_TRUE(goal);
  const RawFrames frames = next_frames(*worker);
  ASSERT_TRUE(goal->cancel("please").has_value());
  EXPECT_EQ(without_client(next_frames(*worker)), (RawFrames{"nav", "g1", "CANCEL", "please"}));
  // The frames of the GOAL message still serve for this reply, because the CANCEL came from the
  // same goal and the routing identity has not changed.
  reply(*worker, frames, "RESULT", errors::build_error_body("CANCELLED", "nav"));

  const auto result = goal->wait_result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), errors::BusError::cancelled("nav"));
  // done() stays false although the goal is over: an error outcome does not count as done, while
  // the plain "ok" kind of RESULT does.
  EXPECT_FALSE(goal->done());
}

TEST(NodeActionClientTest, CancelOnceAWaitHasSeenTheGoalEndFailsClosedAtOnce) {
  ActionBusFixture bus;
  auto worker = bus.worker("w1", "nav");
  auto client = client_of(bus);
  // A result and an error reply, several times over: the goal's thread may
  // still be finishing when the wait returns.
  const std::string bodies[] = {"ok", errors::build_error_body("CANCELLED", "nav")};
  // Each id is used twice, once per body, so "g0" is first ended by "ok" and then sent again and
  // ended by the error body. The earlier goal has ended and been released by then.
  for (int round = 0; round < 10; ++round) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(body);
      auto goal = send(client, "go", "g" + std::to_string(round));
      ASSERT_TRUE(goal);
      reply(*worker, next_frames(*worker), "RESULT", body);
      EXPECT_EQ(goal->wait_result().has_value(), body == "ok");
      // By now wait_result() has returned, so the cancel must be refused with Closed for both
      // kinds of ending, even if the goal's thread has not finished yet.
      const auto cancelled = goal->cancel("late");
      ASSERT_FALSE(cancelled);
      EXPECT_EQ(cancelled.error().kind(), BusErrorKind::Closed);
    }
  }
}

// One time-out and the whole error text it must produce, with the seconds written as a short
// decimal: 300ms reads "0.3s" and zero reads "0s".
struct TimeoutRow {
  const char* name;
  std::chrono::nanoseconds timeout;
  const char* text;
};

TEST(NodeActionClientTest, GoalWithoutResultInTimeIsCancelledAndFailsTimeoutNamingItsSeconds) {
  const TimeoutRow rows[] = {
      {"zero", 0s, "action client timed out after 0s"},
      {"fraction", 300ms, "action client timed out after 0.3s"},
  };
  ActionBusFixture bus;
  auto worker = bus.worker("w1", "nav");
  auto client = client_of(bus);
  for (const TimeoutRow& row : rows) {
    SCOPED_TRACE(row.name);
    const auto start = std::chrono::steady_clock::now();
    // Calls send_goal() directly because a failure is a valid outcome for the zero row, and the
    // send() helper would record it as a test failure.
    auto sent = client.send_goal("go", std::string("g-") + row.name, row.timeout, nullptr);
    if (!sent && row.timeout == 0s) {
      // Each goal connects a socket of its own, and a deadline that has
      // already passed leaves the send 1 ms for it: on a busy machine the
      // goal fails in time before it could go out.
      EXPECT_EQ(sent.error().kind(), BusErrorKind::Timeout);
      EXPECT_EQ(sent.error().to_string(), row.text);
      // The goal never went out, so there are no GOAL and CANCEL frames to read; waiting for them
      // would fail the test.
      continue;
    }
    ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
    const auto& goal = *sent;
    EXPECT_EQ(without_client(next_frames(*worker)), (RawFrames{"nav", goal->goal_id(), "GOAL", "go"}));
    // The test never calls cancel(); the goal sends this CANCEL with an empty body by itself when
    // its deadline passes.
    EXPECT_EQ(without_client(next_frames(*worker)), (RawFrames{"nav", goal->goal_id(), "CANCEL", ""}));
    const auto result = goal->wait_result();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), BusErrorKind::Timeout);
    EXPECT_EQ(result.error().to_string(), row.text);
    // Only the lower bound is checked: the goal may not give up before its time-out, but a busy
    // machine may report it later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, row.timeout);
  }
}

// The goal's CANCEL cannot go out while the frontend is unreachable (the
// socket holds sends until it is connected again); the waiter must still get
// its time-out.
TEST(NodeActionClientTest, GoalWhoseBrokerVanishesStillFailsTimeoutAtItsDeadline) {
  // Also when the caller cancels meanwhile: a cancel that cannot be sent
  // waits beside the deadline instead of blocking the goal's thread.
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled after the broker went" : "not cancelled");
    // The client and the frontend get separate contexts, so taking the frontend away leaves the
    // client's side of ZeroMQ as it was.
    auto context = std::make_shared<zmq::context_t>();
    auto frontend = std::make_unique<RawPeer>(zmq::socket_type::router, std::make_shared<zmq::context_t>());
    // Port 0 lets the system pick a free port, so the client has to use the endpoint that bind()
    // returns.
    const std::string endpoint = frontend->bind("tcp://127.0.0.1:0");
    auto client = client_on(endpoint, context);
    auto goal = send(client, "go", "g1", 500ms);
    ASSERT_TRUE(goal);
    // Reading the GOAL first proves that the goal was connected and sent, so the frontend goes
    // away in the middle of a goal and not before it started.
    EXPECT_EQ(without_client(next_frames(*frontend)), (RawFrames{"nav", "g1", "GOAL", "go"}));
    frontend.reset();
    if (cancel) {
      // Success here means that the cancel was accepted, not that it was delivered, as nobody is
      // left to receive it. Three in a row check that cancels which pile up unsent do not block
      // the caller either.
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(goal->cancel("stop"));
    }

    // Waited for on a thread of its own, so that a hang fails this test
    // instead of stalling the suite.
    struct Outcome {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<std::expected<action_bus::ActionMessage, errors::BusError>> result;
    };
    // Shared with the detached thread, which may outlive this scope: if the wait hangs, the
    // assertion below returns from the test while the thread still holds the outcome and the goal.
    auto outcome = std::make_shared<Outcome>();
    std::thread([goal, outcome] {
      auto result = goal->wait_result();
      std::lock_guard lock(outcome->mu);
      outcome->result = std::move(result);
      outcome->cv.notify_all();
    }).detach();
    std::unique_lock lock(outcome->mu);
    // Ten seconds leave ample room over the goal's 500 ms deadline. The predicate also covers a
    // result stored before this wait began, when the notification has already passed.
    ASSERT_TRUE(outcome->cv.wait_for(lock, 10s, [&] { return outcome->result.has_value(); }))
        << "wait_result did not return after the goal's deadline";
    ASSERT_FALSE(outcome->result->has_value());
    EXPECT_EQ(outcome->result->error().kind(), BusErrorKind::Timeout);
  }
}

// The goal has no time-out of its own and no worker serves "nav", so the error must come from the
// broker, which gives up on the pending goal after 200 ms.
TEST(NodeActionClientTest, GoalWithoutServerFailsNoWorkerWhenTheBrokerStopsWaiting) {
  ActionBusOptions options;
  options.pending_timeout_ms = 200;
  ActionBusFixture bus(options);
  auto client = client_of(bus);
  auto goal = send(client, "go", "g1");
  ASSERT_TRUE(goal);
  const auto result = goal->wait_result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), errors::BusError::no_worker("nav"));
}

// Both waits start before the RESULT exists; whichever takes it from the
// goal, the other must see it too, not a drained goal.
TEST(NodeActionClientTest, TwoThreadsWaitingOnOneGoalBothGetTheResult) {
  ActionBusFixture bus;
  auto worker = bus.worker("w1", "nav");
  auto client = client_of(bus);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto goal = send(client, "go", "g" + std::to_string(round));
    ASSERT_TRUE(goal);
    const RawFrames frames = next_frames(*worker);
    std::atomic<int> started{0};
    // Both slots start out as errors, so a waiter that stored nothing would fail the has_value()
    // check below.
    std::expected<ActionMessage, errors::BusError> results[2] = {std::unexpected(errors::BusError::closed()),
                                                                 std::unexpected(errors::BusError::closed())};
    std::vector<std::thread> waiters;
    for (auto& slot : results) {
      waiters.emplace_back([&, goal] {
        // The count rises just before wait_result() is called, and the reply is held back until
        // both threads have come this far.
        started.fetch_add(1);
        slot = goal->wait_result();
      });
    }
    ASSERT_TRUE(wait_until([&] { return started.load() == 2; }));
    reply(*worker, frames, "RESULT", "r" + std::to_string(round));
    // The waiters write into the results array by reference, so both must be joined before it is
    // read.
    for (auto& t : waiters) t.join();
    for (const auto& result : results) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(result->body, "r" + std::to_string(round));
    }
  }
}

TEST(NodeActionClientTest, TwoThreadsWaitingOnOneGoalBothGetItsTimeout) {
  ActionBusFixture bus;
  auto worker = bus.worker("w1", "nav");
  auto client = client_of(bus);
  auto goal = send(client, "go", "g1", 200ms);
  ASSERT_TRUE(goal);
  // The slots start out as successes here, the reverse of the test above, because an error is
  // expected and an untouched slot must not pass for one.
  std::expected<ActionMessage, errors::BusError> results[2] = {ActionMessage{}, ActionMessage{}};
  std::vector<std::thread> waiters;
  for (auto& slot : results) waiters.emplace_back([&slot, goal] { slot = goal->wait_result(); });
  for (auto& t : waiters) t.join();
  for (const auto& result : results) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "action client timed out after 0.2s");
  }
}

// Feedback does not finish a goal, so dropping the last reference to it must still tell the server
// to stop.
TEST(NodeActionClientTest, ReleasingAnUnfinishedGoalSendsOneCancelWithAnEmptyBody) {
  ActionBusFixture bus;
  auto worker = bus.worker("w1", "nav");
  auto client = client_of(bus);
  auto goal = send(client, "go", "g1");
  ASSERT_TRUE(goal);
  const RawFrames frames = next_frames(*worker);
  reply(*worker, frames, "FEEDBACK", "f1");
  goal.reset();
  EXPECT_EQ(without_client(next_frames(*worker)), (RawFrames{"nav", "g1", "CANCEL", ""}));
  // Another 200 ms of silence shows that the release sent a single CANCEL and not one more from
  // the goal's thread as it ended.
  EXPECT_FALSE(worker->recv(200ms).has_value());
}

TEST(NodeActionClientTest, ReleasingAFinishedGoalSendsNothing) {
  ActionBusFixture bus;
  auto worker = bus.worker("w1", "nav");
  auto client = client_of(bus);
  auto goal = send(client, "go", "g1");
  ASSERT_TRUE(goal);
  reply(*worker, next_frames(*worker), "RESULT", "ok");
  // The result has to be seen before the release; a goal released while still unfinished would
  // send a CANCEL and break the check below.
  ASSERT_TRUE(goal->wait_result().has_value());
  goal.reset();
  EXPECT_FALSE(worker->recv(200ms).has_value());
}

// A frontend played by hand, to answer with what no broker would route.
TEST(NodeActionClientTest, MessageForAnotherGoalFailsTheGoalNamingWhatArrived) {
  auto context = std::make_shared<zmq::context_t>();
  RawPeer frontend(zmq::socket_type::router, context);
  const std::string endpoint = frontend.bind("tcp://127.0.0.1:0");
  auto client = client_on(endpoint, context);
  auto goal = send(client, "go", "g1");
  ASSERT_TRUE(goal);
  const RawFrames frames = next_frames(frontend);
  // Routed by frame 0 to the right socket but naming another goal. The quote inside the id checks
  // that the error text escapes it: the id g"2 appears there as "g\"2" within its own quotes.
  frontend.send({frames[0], "nav", "g\"2", "RESULT", "ok"});
  const auto result = goal->wait_result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), errors::BusError::protocol("unexpected message for \"nav\"/\"g\\\"2\""));
}

// ZeroMQ knows no transport called "bogus", so connecting fails. As each goal connects a socket of
// its own, the error comes back from send_goal() and no goal handle exists.
TEST(NodeActionClientTest, GoalWhoseSocketCannotConnectFailsAtSend) {
  auto client = client_on("bogus://nowhere", std::make_shared<zmq::context_t>());
  const auto goal = client.send_goal("go");
  ASSERT_FALSE(goal.has_value());
  EXPECT_EQ(goal.error().kind(), BusErrorKind::Zmq);
}

}  // namespace
}  // namespace korvane::runtime
