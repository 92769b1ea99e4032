// The session manager and its HTTP endpoints with an injected clock and an
// injected simulation starter: no real simulation and no waiting for leases.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/loopback_broker.hpp"
#include "tank/manager.hpp"
#include "tank/session_routes.hpp"

namespace korvane::tank {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvane::test::eventually;

// A clock that moves only when told.
class FakeClock {
 public:
  // The offset is atomic because threads inside the manager may read the time while the test moves
  // it; the start point stays fixed after construction.
  Clock::time_point now() const { return start_ + Clock::duration(offset_.load()); }
  void advance(Clock::duration by) { offset_ += by.count(); }

 private:
  Clock::time_point start_ = Clock::now();
  std::atomic<Clock::rep> offset_{0};
};

// Stands in for the simulation: each start makes a thread that runs until
// its stop flag is raised (plus `teardown`), and records its flags.
class FakeTanks {
 public:
  // The flags are shared with the handle the manager gets. A test can therefore watch `stop` being
  // raised, or set `finished` itself to feign a simulation that ended, since the fake thread does
  // not raise it.
  struct Started {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> finished;
    std::shared_ptr<std::atomic<bool>> ended;  // the thread's last act
  };

  // These settings are read at each start, so a test may change them between acquisitions, but the
  // mutex does not guard them: set them while no acquisition is running. `teardown` is copied into
  // the thread, which keeps the value it started with.
  bool raise_ready = true;
  Clock::duration teardown = 0ms;
  std::optional<std::string> refuse;
  bool throw_on_start = false;

  TankManagerSettings::Starter starter() {
    // The starter keeps a pointer to this object, so the object has to outlive every manager that
    // may still start a tank.
    return [this](const TankEndpoints&) -> std::expected<TankHandle, std::string> {
      // The throw comes before the refusal, so it wins when a test has set both.
      if (throw_on_start) throw std::runtime_error("lost");
      if (refuse) return std::unexpected(*refuse);
      TankHandle handle;
      // Raised before the thread exists, so an acquisition finds the tank ready and does not use
      // up its ready wait.
      if (raise_ready) handle.ready->raise();
      auto ended = std::make_shared<std::atomic<bool>>(false);
      // The thread holds its flags and the teardown time by value and touches nothing of this
      // object, so the settings may change while it runs.
      handle.thread = std::thread([stop = handle.stop, ended, teardown = teardown] {
        while (!stop->load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(teardown);
        ended->store(true);
      });
      // Acquisitions may come from several threads, and tests read the list while the manager is
      // in use.
      std::lock_guard lock(mu_);
      started_.push_back({handle.stop, handle.finished, ended});
      return handle;
    };
  }

  std::size_t count() const {
    std::lock_guard lock(mu_);
    return started_.size();
  }
  Started at(std::size_t i) const {
    std::lock_guard lock(mu_);
    return started_.at(i);
  }
  // Also true when nothing was started, which a race between shutdown and acquisitions can bring
  // about.
  bool all_ended() const {
    std::lock_guard lock(mu_);
    for (const Started& s : started_) {
      if (!s.ended->load()) return false;
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Started> started_;
};

class TankManagerTest : public testing::Test {
 protected:
  // The clock and the starter are reached through pointers held by the manager. As fixture members
  // they outlive the managers, which are locals of the test bodies.
  FakeClock clock_;
  FakeTanks tanks_;

  // The endpoints are placeholders that the fake starter ignores. `ready_wait` runs in real time,
  // unlike the leases and the grace, which follow the injected clock.
  std::shared_ptr<TankManager> make(std::chrono::milliseconds ready_wait = 2s) {
    TankManagerSettings settings;
    settings.now = [this] { return clock_.now(); };
    settings.start_tank = tanks_.starter();
    settings.ready_wait = ready_wait;
    return TankManager::create(TankEndpoints{"tcp://a:1", "tcp://a:2", "tcp://a:3", "tcp://a:4", "tcp://a:5"},
                               settings);
  }
};

TEST_F(TankManagerTest, FirstAcquisitionStartsTheTankAndLaterOnesJoinIt) {
  auto manager = make();
  auto first = manager->acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->viewers, 1U);
  EXPECT_EQ(first->lease, 15000ms);
  EXPECT_EQ(first->session_id.size(), 36U);
  auto second = manager->acquire();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->viewers, 2U);
  EXPECT_NE(second->session_id, first->session_id);
  EXPECT_EQ(tanks_.count(), 1U);
  EXPECT_EQ(manager->status(), (TankStatus{2, true}));
}

TEST_F(TankManagerTest, HeartbeatsKeepASessionPastItsLeaseAndExpiredOnesStayGone) {
  auto manager = make();
  const std::string kept = manager->acquire()->session_id;
  const std::string lapsed = manager->acquire()->session_id;
  // `kept` is renewed at 10 s and `lapsed` is not. At 15 s plus 1 ns `lapsed` is just over its
  // lease, while `kept` is only a little over 5 s old.
  clock_.advance(10s);
  ASSERT_TRUE(manager->heartbeat(kept).has_value());
  clock_.advance(5s);  // `lapsed` is exactly 15 s old: it stays
  EXPECT_EQ(manager->status().viewers, 2U);
  clock_.advance(1ns);
  EXPECT_EQ(manager->status().viewers, 1U);
  const auto late = manager->heartbeat(lapsed);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().to_string(), "tank session not found: " + lapsed);
  auto refreshed = manager->heartbeat(kept);
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(refreshed->session_id, kept);
  EXPECT_EQ(refreshed->viewers, 1U);
}

TEST_F(TankManagerTest, TheTankStopsAtTheFirstRequestTwoSecondsAfterTheLastSession) {
  auto manager = make();
  const std::string id = manager->acquire()->session_id;
  EXPECT_EQ(manager->release(id), (TankStatus{0, true}));
  clock_.advance(1999ms);
  EXPECT_EQ(manager->status(), (TankStatus{0, true}));
  // The release is now 6.999 s old, far past the grace, yet the stop flag stays down: the manager
  // has no timer of its own and looks at the clock only inside a call.
  clock_.advance(5s);
  // Without a request nothing happens.
  EXPECT_FALSE(tanks_.at(0).stop->load());
  EXPECT_EQ(manager->status(), (TankStatus{0, false}));
  EXPECT_TRUE(tanks_.at(0).stop->load());
  // Polled, because the status call only raises the flag and the thread notices it at its next 1
  // ms check.
  EXPECT_TRUE(eventually([&] { return tanks_.all_ended(); }));
  // The next acquisition starts a fresh simulation.
  ASSERT_TRUE(manager->acquire().has_value());
  EXPECT_EQ(tanks_.count(), 2U);
}

TEST_F(TankManagerTest, ExpiredSessionsStartTheGraceAtTheSweepThatFindsThemGone) {
  auto manager = make();
  (void)manager->acquire();
  // The lease has lapsed by 1 ms. The status call removes the session and starts the two seconds
  // of grace from that moment, so at 17.001 s the tank is stopped: exactly 2 s is enough.
  clock_.advance(15001ms);
  EXPECT_EQ(manager->status(), (TankStatus{0, true}));
  clock_.advance(2s);
  EXPECT_EQ(manager->status(), (TankStatus{0, false}));
}

TEST_F(TankManagerTest, AnAcquisitionDuringTheGraceReusesTheRunningTank) {
  auto manager = make();
  (void)manager->release(manager->acquire()->session_id);
  clock_.advance(1s);
  ASSERT_TRUE(manager->acquire().has_value());
  // This is 11 s after the release and 10 s into the new lease. A deadline left over from the
  // release would have stopped the tank long ago.
  clock_.advance(10s);
  EXPECT_EQ(manager->status(), (TankStatus{1, true}));
  EXPECT_EQ(tanks_.count(), 1U);
}

TEST_F(TankManagerTest, ReleasingAnUnknownIdDoesNotPushTheIdleDeadlineOut) {
  auto manager = make();
  (void)manager->release(manager->acquire()->session_id);
  // Repeated releases of ids nobody holds would otherwise keep the tank
  // running for ever without a session.
  for (int i = 0; i < 3; ++i) {
    // The three calls come 0.6, 1.2 and 1.8 s after the real release. If one of them restarted the
    // grace, the tank would still be running at 2.0 s.
    clock_.advance(600ms);
    EXPECT_EQ(manager->release("no-such-session"), (TankStatus{0, true}));
  }
  clock_.advance(200ms);  // 2 s after the real release
  EXPECT_EQ(manager->release("no-such-session"), (TankStatus{0, false}));
  // With no tank and no session an unknown release changes nothing.
  EXPECT_EQ(manager->release("no-such-session"), (TankStatus{0, false}));
}

TEST_F(TankManagerTest, ASimulationThatEndedByItselfIsNoticedAndStartedAgain) {
  auto manager = make();
  (void)manager->acquire();
  // Only the flag says that the simulation ended; the fake thread still waits for its stop. The
  // session survives this, so the status shows one viewer without a tank, and the next acquisition
  // makes it two with a new one.
  tanks_.at(0).finished->store(true);
  EXPECT_EQ(manager->status(), (TankStatus{1, false}));
  ASSERT_TRUE(manager->acquire().has_value());
  EXPECT_EQ(tanks_.count(), 2U);
  EXPECT_EQ(manager->status(), (TankStatus{2, true}));
}

TEST_F(TankManagerTest, AThreadThatCannotStartFailsTheAcquisitionWithoutASession) {
  tanks_.refuse = "Resource temporarily unavailable";
  auto manager = make();
  const auto acquired = manager->acquire();
  ASSERT_FALSE(acquired.has_value());
  EXPECT_EQ(acquired.error().to_string(), "spawn tank: Resource temporarily unavailable");
  // A session entered before the failed start and left behind would show here as a viewer.
  EXPECT_EQ(manager->status(), (TankStatus{0, false}));
}

TEST_F(TankManagerTest, ATankThatIsNeverReadyStillGivesTheSessionAfterTheReadyWait) {
  tanks_.raise_ready = false;
  auto manager = make(100ms);
  // Measured with the real clock: the fake one stands still in this test, so a wait that followed
  // it would not end.
  const auto begun = Clock::now();
  ASSERT_TRUE(manager->acquire().has_value());
  EXPECT_GE(Clock::now() - begun, 100ms);
}

TEST_F(TankManagerTest, AnIdleStopNeitherBlocksRequestsNorWaitsForTheSimulationToEnd) {
  // This is real time. The calls below must finish within 1000 ms, so none of them can have waited
  // out the 1500 ms the first simulation takes to end.
  tanks_.teardown = 1500ms;
  auto manager = make();
  (void)manager->release(manager->acquire()->session_id);
  clock_.advance(2s);
  const auto begun = Clock::now();
  EXPECT_EQ(manager->status(), (TankStatus{0, false}));
  ASSERT_TRUE(manager->acquire().has_value());
  EXPECT_EQ(manager->status(), (TankStatus{1, true}));
  EXPECT_LT(Clock::now() - begun, 1000ms);
  // The first simulation is still in its teardown while the second one already serves a session.
  EXPECT_FALSE(tanks_.at(0).ended->load());
  // The shutdown waits for both simulations.
  manager->shutdown();
  // No polling is needed: the threads set `ended` as their last act, and the shutdown joins them
  // before it returns.
  EXPECT_TRUE(tanks_.all_ended());
}

TEST_F(TankManagerTest, ShutdownStopsTheTankAndRefusesLaterAcquisitions) {
  auto manager = make();
  (void)manager->acquire();
  manager->shutdown();
  EXPECT_TRUE(tanks_.all_ended());
  // The session was not released, but the shutdown drops it with the tank, so no viewer is left.
  EXPECT_EQ(manager->status(), (TankStatus{0, false}));
  const auto late = manager->acquire();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().to_string(), "tank demo is shut down");
  EXPECT_EQ(tanks_.count(), 1U);
  manager->shutdown();  // a second time does nothing
}

TEST_F(TankManagerTest, AcquisitionsRacingAShutdownLeaveNothingRunning) {
  for (int round = 0; round < 20; ++round) {
    auto manager = make();
    std::vector<std::thread> viewers;
    // The threads use `manager` by reference, so they must be joined before the round ends and
    // destroys it.
    for (int i = 0; i < 4; ++i) viewers.emplace_back([&] { (void)manager->acquire(); });
    // Each acquisition may fall on either side of the shutdown: an earlier one has its tank
    // stopped, a later one is refused. Both are right, so the replies are ignored and only the
    // final state is checked.
    manager->shutdown();
    for (auto& viewer : viewers) viewer.join();
    EXPECT_EQ(manager->status(), (TankStatus{0, false}));
    // `tanks_` is shared by the rounds, so this also covers the simulations of the earlier ones.
    EXPECT_TRUE(tanks_.all_ended()) << "round " << round;
  }
}

TEST_F(TankManagerTest, DestroyingTheManagerStopsAndJoinsItsSimulation) {
  // Long enough to show a missing join: without it `ended` would still be false right after the
  // manager is gone.
  tanks_.teardown = 100ms;
  {
    auto manager = make();
    (void)manager->acquire();
  }
  EXPECT_TRUE(tanks_.all_ended());
}

// --- The HTTP endpoints ------------------------------------------------------------

struct Event {
  std::string level;
  std::string source;
  std::string message;
};

class TankRoutesTest : public TankManagerTest {
 protected:
  std::vector<Event> events_;

  // Each call makes a new manager on the same clock and starter. The callback appends to `events_`
  // without a lock, so requests must come from one thread at a time.
  TankRouteContext context(bool enabled) {
    return TankRouteContext{make(), enabled, [this](std::string_view level, std::string_view source, std::string m) {
                              events_.push_back({std::string(level), std::string(source), std::move(m)});
                            }};
  }
};

TEST_F(TankRoutesTest, WithTheTankSwitchedOffNothingStarts) {
  const TankRouteContext routes = context(false);
  EXPECT_EQ(tank_status(routes), (JsonReply{200, R"({"enabled":false,"running":false,"viewers":0})"}));
  EXPECT_EQ(tank_session(routes), (JsonReply{403, R"({"enabled":false,"error":"tank disabled"})"}));
  EXPECT_EQ(tank_heartbeat(routes, "abc"), (JsonReply{404, R"({"error":"session not found"})"}));
  // The release is answered and logged even with the tank off, whereas a heartbeat gets the same
  // 404 as an unknown session.
  EXPECT_EQ(tank_release(routes, "abc"), (JsonReply{200, R"({"enabled":false,"running":false,"viewers":0})"}));
  EXPECT_EQ(tanks_.count(), 0U);
  ASSERT_EQ(events_.size(), 1U);  // the release only
  EXPECT_EQ(events_[0].message, "session released (running=false, viewers=0)");
}

TEST_F(TankRoutesTest, SessionsAreAcquiredRenewedAndReleasedWithTheirBodiesAndEvents) {
  const TankRouteContext routes = context(true);
  const JsonReply acquired = tank_session(routes);
  ASSERT_EQ(acquired.status, 200U);
  // The body opens with {"sessionId":" which is 14 characters long, so the 36 characters of the id
  // begin at index 14.
  const std::string id = acquired.body.substr(14, 36);
  EXPECT_EQ(acquired.body, R"({"sessionId":")" + id + R"(","leaseMs":15000,"viewers":1})");
  ASSERT_EQ(events_.size(), 1U);
  EXPECT_EQ(events_[0].level, "INFO");
  EXPECT_EQ(events_[0].source, "tank");
  // The event shows just the first eight characters of the id, while the reply carries all of it.
  EXPECT_EQ(events_[0].message, "session " + id.substr(0, 8) + " acquired (viewers=1)");

  // The body equals the acquisition's because neither the lease nor the number of viewers has
  // changed.
  EXPECT_EQ(tank_heartbeat(routes, id), (JsonReply{200, acquired.body}));
  EXPECT_EQ(tank_status(routes), (JsonReply{200, R"({"enabled":true,"running":true,"viewers":1})"}));
  EXPECT_EQ(tank_release(routes, id), (JsonReply{200, R"({"enabled":true,"running":true,"viewers":0})"}));
  EXPECT_EQ(events_.back().message, "session released (running=true, viewers=0)");
  // The tank is still running in its grace here; the 404 is about the session alone.
  EXPECT_EQ(tank_heartbeat(routes, id).status, 404U);
  EXPECT_EQ(events_.size(), 2U);  // heartbeats and status log nothing
  clock_.advance(2s);
  EXPECT_EQ(tank_status(routes), (JsonReply{200, R"({"enabled":true,"running":false,"viewers":0})"}));
}

TEST_F(TankRoutesTest, FailedAcquisitionsAnswer500AndLogWhy) {
  struct Row {
    const char* name;
    bool throws;
    JsonReply reply;
    std::string event;
  };
  const std::vector<Row> rows{
      {"thread refused", false, {500, R"({"error":"spawn tank: no threads"})"}, "acquire failed: spawn tank: no threads"},
      {"acquisition threw", true, {500, R"({"error":"tank acquire interrupted"})"}, "acquire task join failed: lost"}};
  for (const Row& row : rows) {
    // The events belong to the fixture, so those of the previous row must go before this one's are
    // counted.
    events_.clear();
    tanks_.refuse = "no threads";
    // `refuse` is set in both rows; in the second the throw comes first. The client then gets a
    // general error, and the exception's text "lost" goes only to the event log.
    tanks_.throw_on_start = row.throws;
    const TankRouteContext routes = context(true);
    EXPECT_EQ(tank_session(routes), row.reply) << row.name;
    ASSERT_EQ(events_.size(), 1U) << row.name;
    EXPECT_EQ(events_[0].level, "ERROR") << row.name;
    EXPECT_EQ(events_[0].message, row.event) << row.name;
    EXPECT_EQ(tank_status(routes).body, R"({"enabled":true,"running":false,"viewers":0})") << row.name;
  }
}

}  // namespace
}  // namespace korvane::tank
