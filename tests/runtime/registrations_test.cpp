// Worker registrations as the broker's side of the wire sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "runtime/executor.hpp"
#include "support/callback_groups.hpp"
#include "support/log_capture.hpp"
#include "support/raw_peer.hpp"
#include "support/timer_firings.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::LogEntry;
using test_support::RawFrames;
using test_support::RawPeer;
using test_support::TimerFirings;

using test_support::exclusive;
ServiceHandler echo() {
  return make_service_handler([](std::string_view r) { return std::string(r); });
}

class FakeBackend : public ::testing::Test {
 protected:
  FakeBackend() : context_(std::make_shared<zmq::context_t>()), router_(zmq::socket_type::router, context_) {
    endpoint_ = router_.bind("tcp://127.0.0.1:0");
  }
  std::shared_ptr<zmq::context_t> context_;
  RawPeer router_;
  std::string endpoint_;
};

TEST_F(FakeBackend, WorkersAnnounceThemselvesUnderADefaultOrAGivenIdentity) {
  auto ex = *SingleThreadedExecutor::with_context(context_);
  ASSERT_TRUE(ex.register_service("/a", echo(), exclusive(), endpoint_));
  ASSERT_TRUE(ex.register_service("/b", echo(), exclusive(), endpoint_));
  ASSERT_TRUE(ex.register_service("/c", echo(), exclusive(), endpoint_, "mine"));
  std::vector<RawFrames> ready;
  for (int i = 0; i < 3; ++i) ready.push_back(router_.recv().value_or(RawFrames{}));
  const auto default_identity = [](const std::string& id) {
    return id.size() == 15 && id.starts_with("worker-") &&
           id.find_first_not_of("0123456789abcdef", 7) == std::string::npos;
  };
  ASSERT_EQ(ready[0].size(), 3u);
  ASSERT_EQ(ready[1].size(), 3u);
  EXPECT_TRUE(default_identity(ready[0][0])) << ready[0][0];
  EXPECT_TRUE(default_identity(ready[1][0])) << ready[1][0];
  EXPECT_NE(ready[0][0], ready[1][0]);
  EXPECT_EQ(ready[0], (RawFrames{ready[0][0], "READY", "/a"}));
  EXPECT_EQ(ready[2], (RawFrames{"mine", "READY", "/c"}));
}

TEST_F(FakeBackend, ARequestForAnotherServiceOrWithTheWrongFrameCountIsNotAnswered) {
  auto ex = *SingleThreadedExecutor::with_context(context_);
  ASSERT_TRUE(ex.register_service("/svc", echo(), exclusive(), endpoint_, "w"));
  ASSERT_TRUE(router_.recv());  // READY
  router_.send({"w", "client", "/other", "id", "x"});
  router_.send({"w", "client", "/svc", "id"});
  router_.send({"w", "client", "/svc", "id", "body"});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ex.spin_once(1s));
  EXPECT_EQ(router_.recv(), (RawFrames{"w", "client", "/svc", "id", "body"}));
}

TEST_F(FakeBackend, TheFirstHeartbeatFollowsReadyByOneIntervalAndStopSaysDisconnect) {
  auto ex = *SingleThreadedExecutor::with_context(context_);
  ex.lock().value()->set_heartbeat_ms(200);
  // Taken before the READY can go: the broker's side receives it some time
  // after it went, and the heartbeat is due an interval after it went.
  const auto before_ready = std::chrono::steady_clock::now();
  ASSERT_TRUE(ex.register_service("/hb", echo(), exclusive(), endpoint_, "w"));
  ASSERT_TRUE(router_.recv());
  std::optional<RawFrames> heartbeat;
  while (!heartbeat && std::chrono::steady_clock::now() - before_ready < 5s) {
    ASSERT_TRUE(ex.spin_once(10ms));
    heartbeat = router_.recv(0ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - before_ready, 200ms);
  EXPECT_EQ(heartbeat, (RawFrames{"w", "HEARTBEAT", "/hb"}));
  ASSERT_TRUE(ex.stop());
  EXPECT_EQ(router_.recv(), (RawFrames{"w", "DISCONNECT", "/hb"}));
}

// The background thread hands its workers back when it ends: stop after
// start says "DISCONNECT" too.
TEST_F(FakeBackend, StopAfterStartSaysDisconnect) {
  auto ex = *SingleThreadedExecutor::with_context(context_);
  ASSERT_TRUE(ex.register_service("/bg", echo(), exclusive(), endpoint_, "w"));
  ASSERT_EQ(router_.recv(), (RawFrames{"w", "READY", "/bg"}));
  ASSERT_TRUE(ex.start());
  router_.send({"w", "client", "/bg", "id", "body"});
  EXPECT_EQ(router_.recv(), (RawFrames{"w", "client", "/bg", "id", "body"}));
  ASSERT_TRUE(ex.stop());
  std::optional<RawFrames> frames;
  const auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < 5s) {
    frames = router_.recv();
    if (!frames || (*frames)[1] != "HEARTBEAT") break;
  }
  EXPECT_EQ(frames, (RawFrames{"w", "DISCONNECT", "/bg"}));
}

// Workers told to say "READY" again while their broker is gone wait for no
// socket under the executor's lock: a timer of the same executor keeps its
// period, and each worker says it once a broker listens again. The bound on
// the gap is far below the time that waiting for ten sockets would take,
// and far above a loaded machine's scheduling delays.
TEST_F(FakeBackend, ReadyAgainToABrokerThatIsGoneHoldsNoTimerBackAndGoesOnceOneListens) {
  LogCapture logs(common::log::Level::Debug);
  auto ex = *SingleThreadedExecutor::with_context(context_);
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(ex.register_service("/s" + n, echo(), exclusive(), endpoint_, "w" + n));
    ASSERT_TRUE(router_.recv());
  }
  TimerFirings firings;
  ASSERT_TRUE(ex.lock().value()->create_timer(10ms, firings.callback(), exclusive()));
  const auto running = ex.lock().value()->running();
  std::thread spinning([&] { (void)ex.spin(); });

  router_.socket().close();
  const auto began = std::chrono::steady_clock::now();
  const auto refused = [](const LogEntry& e) { return e.message.starts_with("resend service READY failed: "); };
  while (!logs.find(refused) && std::chrono::steady_clock::now() - began < 10s) {
    ex.lock().value()->resend_worker_ready();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(logs.find(refused));
  for (int i = 0; i < 5; ++i) ex.lock().value()->resend_worker_ready();
  const auto widest = firings.widest_gap(began, std::chrono::steady_clock::now());
  EXPECT_LT(widest, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(widest).count() << " ms";

  // The closed listener lets its port go a moment later.
  RawPeer again(zmq::socket_type::router, context_);
  const auto rebind_by = std::chrono::steady_clock::now() + 10s;
  while (zmq_bind(again.socket().handle(), endpoint_.c_str()) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), rebind_by);
    std::this_thread::sleep_for(10ms);
  }
  std::set<std::string> announced;
  while (announced.size() < 10) {
    auto frames = again.recv_until([](const RawFrames& f) { return f.size() == 3 && f[1] == "READY"; }, 10s);
    ASSERT_TRUE(frames) << announced.size() << " of 10 said READY again";
    announced.insert((*frames)[0]);
  }
  running->request_stop();
  spinning.join();
}

// Malformed traffic from a broker-side peer drops that one message with a
// warning; the executor goes on serving what follows on the same socket.
TEST_F(FakeBackend, MalformedFramesAreDroppedWithAWarningAndTheNextMessageIsServed) {
  LogCapture logs(common::log::Level::Warn);
  auto ex = *SingleThreadedExecutor::with_context(context_);
  RawPeer publisher(zmq::socket_type::pub, context_);
  const std::string xpub = publisher.bind("inproc://malformed-sub");
  std::atomic<int> messages{0};
  std::atomic<int> goals{0};
  {
    auto g = *ex.lock();
    ASSERT_TRUE(g->connect_subscriber(xpub));
    ASSERT_TRUE(g->subscribe("", make_topic_callback([&](std::string_view) { ++messages; }), exclusive()));
  }
  ASSERT_TRUE(ex.register_action_live("/act", make_live_action_handler([&](std::string_view, const auto&) {
    ++goals;
    return std::string("done");
  }), exclusive(), endpoint_, "w"));
  ASSERT_TRUE(router_.recv());  // READY
  const auto warned = [&](const std::string& text) {
    return logs.wait_for([&](const LogEntry& e) { return e.target == "korvane::runtime::dispatch" && e.message == text; },
                         5s).has_value();
  };
  const auto spin_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) ASSERT_TRUE(ex.spin_once(10ms));
  };
  struct Row {
    const char* name;
    std::function<void()> send;
    std::string warning;
  };
  const Row rows[] = {
      {"sub message of one frame", [&] { publisher.send({""}); }, "ignored sub frame with count 1 on " + xpub},
      {"action frame of four", [&] { router_.send({"w", "c", "/act", "g1", "GOAL"}); },
       "ignored action frame with unexpected count"},
      {"action frame of six", [&] { router_.send({"w", "c", "/act", "g1", "GOAL", "b", "extra"}); },
       "ignored action frame with unexpected count"},
      {"unknown kind", [&] { router_.send({"w", "c", "/act", "g1", "goal", "b"}); }, "ignored action kind \"goal\""},
      {"another action", [&] { router_.send({"w", "c", "/other", "g1", "GOAL", "b"}); },
       "ignored message for action \"/other\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.send();
    bool seen = false;
    spin_until([&] { return seen = logs.find([&](const LogEntry& e) { return e.message == row.warning; }).has_value(); });
    EXPECT_TRUE(seen || warned(row.warning));
  }
  EXPECT_EQ(goals.load(), 0);
  router_.send({"w", "c", "/act", "g2", "GOAL", "b"});
  std::optional<RawFrames> result;
  spin_until([&] { return (result = router_.recv(0ms)).has_value(); });
  EXPECT_EQ(result, (RawFrames{"w", "c", "/act", "g2", "RESULT", "done"}));
  // A well-formed publication still reaches the subscription.
  spin_until([&] {
    publisher.send({"", "p"});  // the empty key matches the empty topic alone
    return messages.load() > 0;
  });
  EXPECT_GT(messages.load(), 0);
  ASSERT_TRUE(ex.stop());
}

// A broker that is there but slow: the worker's pipe holds one reply, the
// broker reads nothing for longer than a reply may wait for a broker that is
// gone, and every reply still arrives, in order.
TEST(ReplyBackPressure, RepliesWaitForRoomWhileTheBrokerIsConnected) {
  LogCapture logs(common::log::Level::Warn);
  auto context = std::make_shared<zmq::context_t>();
  RawPeer router(zmq::socket_type::router, context);
  router.socket().set(zmq::sockopt::rcvhwm, 1);
  const std::string endpoint = router.bind("inproc://slow-broker");
  auto ex = *MultiThreadedExecutor::with_context(context, 2);
  ASSERT_TRUE(ex.register_service("/big", echo(), exclusive(), endpoint, "w", HighWaterMark{1, 1}));
  ASSERT_TRUE(router.recv());  // READY
  ASSERT_TRUE(ex.start());
  constexpr int kRequests = 20;
  const std::string body(64 * 1024, 'b');
  for (int i = 0; i < kRequests; ++i) router.send({"w", "c", "/big", std::to_string(i), body});
  std::this_thread::sleep_for(500ms);  // the broker is busy elsewhere
  for (int i = 0; i < kRequests; ++i) {
    auto reply = router.recv(10s);
    ASSERT_TRUE(reply) << "reply " << i;
    EXPECT_EQ(*reply, (RawFrames{"w", "c", "/big", std::to_string(i), body}));
  }
  EXPECT_FALSE(logs.find([](const LogEntry& e) { return e.message.starts_with("reply send failed"); }));
  ASSERT_TRUE(ex.stop());
}

}  // namespace
}  // namespace korvane::runtime
