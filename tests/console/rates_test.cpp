/*
 * Checks how growing counters of messages, calls and action runs become rates per second, and how
 * these are rounded. The fixture feeds the metrics objects directly and moves a manual clock, so a
 * call of rates() finds a known number of events over a known time. Each call may also take a
 * sample that later calls are measured against, so the order of recording, advancing and reading
 * decides the expected numbers. The last tests use the rate functions and the cache without the
 * fixture.
 */
#include "console/rates.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "console/rounding.hpp"
#include "console/state.hpp"
#include "console_fixture.hpp"

namespace korvane::console {
namespace {

using namespace std::chrono_literals;
using broker::action_bus::ActionMetrics;
using broker::message_bus::MessageMetrics;
using broker::message_bus::MessageMetricsSnapshot;
using broker::service_bus::ServiceMetrics;
using test::ManualClock;

class Rates : public testing::Test {
 protected:

  void record(const std::string& topic, int n, std::uint64_t bytes = 10) {
    for (int i = 0; i < n; ++i) message_->record(topic, bytes);
  }
  void call(const std::string& service, int n) {
    // The running number gives each call its own request id, also across services, so no two
    // starts share one.
    for (int i = 0; i < n; ++i) service_->record_call_start(service, "client", std::to_string(next_id_++));
  }
  // Null when the topic has no row. The pointer leads into the view that was passed in, so that
  // view has to outlive it.
  const TopicRate* topic(const RateView& view, const std::string& name) {
    for (const auto& row : view.topics) {
      if (row.name == name) return &row;
    }
    return nullptr;
  }

  ManualClock clock_;
  std::shared_ptr<MessageMetrics> message_ = MessageMetrics::create();
  std::shared_ptr<ServiceMetrics> service_ = ServiceMetrics::create();
  std::shared_ptr<ActionMetrics> action_ = ActionMetrics::create();
  int next_id_ = 0;
  // Declared after the clock and the three metrics because its initialiser uses them.
  std::shared_ptr<ConsoleState> state_ = ConsoleState::create(
      BrokerEndpoints{}, ConsoleMetrics{message_, service_, action_}, nullptr, true, true, clock_.clock());
};

TEST_F(Rates, FirstCallIsZeroThenACachedViewWithin500msThenRatesOverTheInterval) {
  record("/a", 5, 10);
  // There is no earlier sample to measure against, so the rate is 0 while the totals are already
  // right. This call also stores the sample later ones refer to.
  const RateView first = state_->rates();
  ASSERT_EQ(first.topics.size(), 1u);
  EXPECT_EQ(first.topics[0].msg_per_sec, 0);
  EXPECT_EQ(first.total_messages, 5u);
  EXPECT_EQ(first.total_bytes, 50u);

  clock_.advance(200ms);
  record("/a", 30, 10);
  record("/b", 1);
  // Only 200 ms have passed, so the first view is returned: neither the 30 new messages nor topic
  // /b show yet.
  const RateView cached = state_->rates();
  EXPECT_EQ(cached.total_messages, 5u);
  EXPECT_EQ(cached.topics.size(), 1u);

  clock_.advance(400ms);  // 600 ms after the first sample
  const RateView later = state_->rates();
  ASSERT_EQ(later.topics.size(), 2u);
  EXPECT_DOUBLE_EQ(topic(later, "/a")->msg_per_sec, 30 / 0.6);
  EXPECT_DOUBLE_EQ(topic(later, "/a")->bytes_per_sec, 300 / 0.6);
  // New since the previous sample: no rate for that interval yet.
  EXPECT_EQ(topic(later, "/b")->msg_per_sec, 0);
  // The overall rate comes from the totals, 36 - 5 = 31 over 0.6 s, so it includes the message on
  // /b although that row still shows 0.
  EXPECT_DOUBLE_EQ(later.msg_per_sec, 31 / 0.6);
  EXPECT_EQ(later.total_messages, 36u);
}

TEST_F(Rates, SlowTopicsShowTheWindowRateAndFastOnesTheLastInterval) {
  record("/slow", 1);
  record("/fast", 1);
  state_->rates();
  clock_.advance(1s);
  record("/slow", 3);
  record("/fast", 2);
  state_->rates();
  clock_.advance(1s);
  record("/fast", 2);
  // Last second: /slow 0 (below 2: the window's 1.5 shows), /fast 2.0 (its own).
  const RateView view = state_->rates();
  // 3 messages over the 2 s since the first sample give 1.5; the first message was in that sample
  // and does not count.
  EXPECT_DOUBLE_EQ(topic(view, "/slow")->msg_per_sec, 1.5);
  EXPECT_DOUBLE_EQ(topic(view, "/fast")->msg_per_sec, 2.0);
  EXPECT_DOUBLE_EQ(view.msg_per_sec, 2.0);
}

TEST_F(Rates, AfterElevenIdleSecondsTheRatesAreZero) {
  record("/a", 1);
  state_->rates();
  clock_.advance(1s);
  record("/a", 10);
  EXPECT_GT(state_->rates().msg_per_sec, 0);
  // The burst of 10 now lies 11 s back, too old for the window, and the last interval had no
  // messages. The total still keeps 1 + 10.
  clock_.advance(11s);
  const RateView view = state_->rates();
  EXPECT_EQ(view.msg_per_sec, 0);
  EXPECT_EQ(view.topics[0].msg_per_sec, 0);
  EXPECT_EQ(view.total_messages, 11u);
}

TEST(RateSteps, ACounterThatWentDownGivesZeroNeverANegativeRate) {
  // Rows hold name, messages, bytes and last seen, followed by both totals. /b is missing later
  // and /0 comes in front, so rows have to be matched by name and not by position.
  MessageMetricsSnapshot earlier{{{"/a", 10, 100, 1}, {"/b", 1, 1, 1}}, 11, 101};
  MessageMetricsSnapshot current{{{"/0", 4, 4, 2}, {"/a", 4, 40, 2}, {"/c", 9, 9, 2}}, 17, 53};
  const RateView view = rate_view_from_delta(current, earlier, 2.0);
  ASSERT_EQ(view.topics.size(), 3u);
  EXPECT_EQ(view.topics[0].msg_per_sec, 0);  // unknown before
  EXPECT_EQ(view.topics[1].msg_per_sec, 0);  // went down
  EXPECT_EQ(view.topics[1].bytes_per_sec, 0);
  EXPECT_EQ(view.topics[1].last_seen, 2u);
  EXPECT_EQ(view.topics[2].msg_per_sec, 0);
  // (17 - 11) / 2 s = 3.0, taken from the totals and not from the rows, which are all 0. The byte
  // total fell from 101 to 53 and therefore gives 0.
  EXPECT_DOUBLE_EQ(view.msg_per_sec, 3.0);
  EXPECT_EQ(view.bytes_per_sec, 0);
  // 10 us is raised to the floor of 1 ms, which keeps the divisor away from zero.
  EXPECT_EQ(interval_seconds(Instant{}, Instant{} + 10us), 0.001);
}

TEST_F(Rates, ANewServiceForcesAFreshSampleEvenWithin500ms) {
  call("/s1", 1);
  state_->service_rates();
  clock_.advance(100ms);
  call("/s1", 1);
  EXPECT_EQ(state_->service_rates().total_calls, 1u);  // cached
  call("/s2", 1);
  // Brings the time since the first sample to 100.5 ms, still well inside the 500 ms; only the
  // unknown /s2 makes the cache sample again.
  clock_.advance(500us);
  const ServiceRateView view = state_->service_rates();
  ASSERT_EQ(view.services.size(), 2u);
  EXPECT_EQ(view.services[1].name, "/s2");
  EXPECT_EQ(view.services[1].calls_per_sec, 0);
  // One call over the last 0.1005 s at most, the window being as short.
  EXPECT_DOUBLE_EQ(view.services[0].calls_per_sec, 1 / 0.1005);
  EXPECT_EQ(view.total_calls, 3u);

  // Two samples under 1 ms apart count as 1 ms.
  call("/s3", 1);
  clock_.advance(200us);
  const ServiceRateView quick = state_->service_rates();
  // One new call in 200 us is divided by 0.001 s, not by 0.0002 s, which would give 5000.
  EXPECT_DOUBLE_EQ(quick.calls_per_sec, 1000.0);
}

TEST_F(Rates, ActionRunsAndTheirRate) {
  action_->record_run_start("/nav", "g1");
  state_->action_rates();
  clock_.advance(1s);
  // Starts g2 to g5. Four new runs in 1 s give the rate; the total and the active count are 5, as
  // g1 was there before and none has ended.
  for (int i = 0; i < 4; ++i) action_->record_run_start("/nav", "g" + std::to_string(i + 2));
  const ActionRateView view = state_->action_rates();
  ASSERT_EQ(view.actions.size(), 1u);
  EXPECT_DOUBLE_EQ(view.actions[0].runs_per_sec, 4.0);
  EXPECT_EQ(view.actions[0].runs, 5u);
  EXPECT_EQ(view.actions[0].active, 5u);
  EXPECT_EQ(view.total_runs, 5u);
}

TEST(RateCache, ConcurrentCallersNeverSeeTimeRunBackwards) {
  // The clock steps on every read; with reads outside the cache lock a
  // later sample could be stored before an earlier one and give an interval
  // below zero.
  auto metrics = MessageMetrics::create();
  auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
  // Each clock read moves time on by 600 ms, more than the 500 ms a view stays cached, so the
  // callers keep forcing new samples.
  RateCache<MessageRateTraits> cache(metrics, [ticks] {
    return Instant(std::chrono::milliseconds(ticks->fetch_add(600)));
  });
  std::vector<std::thread> threads;
  // Atomic because the four threads set it; it is judged once, after they have been joined.
  std::atomic<bool> out_of_order{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        metrics->record("/a", 1);
        const RateView view = cache.rates();
        // A few messages per 0.6 s at most; an interval out of order reads as
        // 1 ms and gives hundreds or more.
        if (view.msg_per_sec > 100) out_of_order = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(out_of_order);
}

TEST(Rounding, RatesToThreeDecimalsAndByteRatesToWholeNumbers) {
  // 0.0005 lies on the half and goes up to 0.001. Negative, NaN and infinite inputs give 0, so no
  // such value reaches a reader.
  const struct {
    double x;
    double rate;
  } rates[] = {{1.2344, 1.234}, {1.2346, 1.235}, {0.0004, 0}, {0.0005, 0.001}, {-3, 0}, {NAN, 0}, {INFINITY, 0}};
  for (const auto& c : rates) EXPECT_EQ(round3(c.x), c.rate) << c.x;
  // Infinity and 1e30 do not fit 64 bits and stop at UINT64_MAX, since converting a double out of
  // range is undefined in C++. Unlike round3, infinity does not become 0 here.
  const struct {
    double x;
    std::uint64_t bytes;
  } bytes[] = {{2.5, 3}, {2.4999, 2}, {-1, 0}, {NAN, 0}, {1e30, UINT64_MAX}, {INFINITY, UINT64_MAX}};
  for (const auto& c : bytes) EXPECT_EQ(byte_rate(c.x), c.bytes) << c.x;
}

}  // namespace
}  // namespace korvane::console
