/*
 * Checks when timers fire and which subscriptions a topic reaches, without sockets or an executor.
 * The timer tests pass made-up instants to tick_timers and ms_until_next_timer, so no test sleeps
 * and the results do not depend on machine load. The topic tests fill a callback map through a
 * fixture and compare the ids that for_each_matching_callback visits, in the order it visits them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/timers.hpp"
#include "runtime/topic_callbacks.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;

// The callback keeps the pointer, so the counter must outlive the timer.
Timer make_timer(std::chrono::nanoseconds period, Instant deadline, std::uint64_t id, int* fired) {
  return Timer{period, deadline, CallbackGroup(CallbackGroupType::MutuallyExclusive),
               make_timer_callback([fired] { ++*fired; }), id, false};
}

// Runs the job within the call, which is why the tests can read their counters right after
// tick_timers returns.
const JobSink kInline = [](const CallbackGroup& group, Job job) { group.run(std::nullopt, std::move(job)); };

// With a 100 ms period, the tick at 350 ms has missed the deadlines at 100, 200 and 300 ms. It
// fires once, not three times, and the next deadline is 350 + 100 = 450 ms rather than the 400 ms
// of the original grid.
TEST(Timers, ALateTickFiresOnceAndSchedulesFromTheTick) {
  const Instant t = std::chrono::steady_clock::now();
  int fired = 0;
  std::vector<Timer> timers{make_timer(100ms, t + 100ms, 1, &fired)};
  EXPECT_FALSE(tick_timers(timers, t + 99ms, kInline));
  EXPECT_TRUE(tick_timers(timers, t + 350ms, kInline));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(timers[0].next_deadline, t + 450ms);
  EXPECT_FALSE(tick_timers(timers, t + 449ms, kInline));
  // A timer is due at its deadline exactly, not just after it.
  EXPECT_TRUE(tick_timers(timers, t + 450ms, kInline));
  EXPECT_EQ(fired, 2);
}

TEST(Timers, CancelledTimersNeverFireNorShortenTheWait) {
  const Instant t = std::chrono::steady_clock::now();
  int fired = 0;
  // The deadline is t itself, so at t + 1s this timer would be long overdue if it were not
  // cancelled.
  std::vector<Timer> timers{make_timer(1ms, t, 1, &fired)};
  timers[0].cancelled = true;
  EXPECT_FALSE(tick_timers(timers, t + 1s, kInline));
  EXPECT_EQ(fired, 0);
  // No value means that there is no timer to wait for, unlike 0, which means that one is due now.
  EXPECT_EQ(ms_until_next_timer(timers, t), std::nullopt);
  EXPECT_EQ(ms_until_next_timer({}, t), std::nullopt);
}

// Rounded up: a wait of that long never ends before the deadline, so no
// round polls without waiting through a timer's last millisecond.
TEST(Timers, WaitUntilTheNextDeadlineCountsAFractionAsAWholeMillisecond) {
  struct Row {
    const char* name;
    std::chrono::nanoseconds ahead;
    std::int64_t ms;
  };
  const Instant t = std::chrono::steady_clock::now();
  // For 2.7 ms, rounding down would give 2 and wake 0.7 ms early; rounding up gives 3. A deadline
  // in the past is clamped to 0 and does not yield a negative wait.
  for (const Row& row : {Row{"half a millisecond", 500us, 1}, Row{"2.7 ms", 2700us, 3},
                         Row{"one nanosecond", 1ns, 1},
                         Row{"already passed", -5ms, 0}, Row{"exactly now", 0ns, 0}, Row{"one second", 1s, 1000}}) {
    SCOPED_TRACE(row.name);
    int fired = 0;
    // The second timer is always further off, so each row also shows that the nearest deadline
    // decides: the last one gives 1000, not 10000.
    std::vector<Timer> timers{make_timer(1s, t + row.ahead, 1, &fired),
                              make_timer(1s, t + 10s, 2, &fired)};
    EXPECT_EQ(ms_until_next_timer(timers, t), row.ms);
  }
}

TEST(Timers, APeriodBeyondTheClockSaturatesInsteadOfOverflowing) {
  const Instant t = std::chrono::steady_clock::now();
  int fired = 0;
  // The longest period in nanoseconds is about 292 years. Added to the time of the tick it would
  // overflow the signed count, so the deadline has to stop at the largest instant.
  std::vector<Timer> timers{make_timer(std::chrono::nanoseconds::max(), t, 1, &fired)};
  EXPECT_TRUE(tick_timers(timers, t, kInline));
  EXPECT_EQ(timers[0].next_deadline, Instant::max());
}

class TopicMatching : public ::testing::Test {
 protected:
  std::uint64_t add(const std::string& topic, TopicCallback callback, TopicMatch match = TopicMatch::Prefix) {
    // Ids start at 1 and grow with each call, and entries under one topic stay in the order they
    // were added.
    map_[topic].push_back({std::move(callback), CallbackGroup(CallbackGroupType::MutuallyExclusive), ++next_, match});
    return next_;
  }
  TopicCallback named(const std::string& name) {
    return make_topic_callback([this, name](std::string_view) { calls_.push_back(name); });
  }
  std::vector<std::uint64_t> matched(const std::string& topic) {
    std::vector<std::uint64_t> ids;
    for_each_matching_callback(topic, map_, [&](const SubscriptionCallback& e) { ids.push_back(e.id); });
    return ids;
  }

  TopicCallbackMap map_;
  std::uint64_t next_ = 0;
  std::vector<std::string> calls_;
};

TEST_F(TopicMatching, ExactTopicFirstThenShorterBytePrefixes) {
  const auto pose = add("/korvane/tank/pose", named("pose"));
  const auto tank = add("/korvane/tank", named("tank"));
  const auto root = add("/korvane", named("root"));
  add("/korvane/status", named("status"));
  const auto ids = matched("/korvane/tank/pose");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], pose);
  // Only the exact topic's place is fixed; the two shorter prefixes may come in either order.
  // "/korvane/status" is no prefix of the topic and stays out.
  EXPECT_TRUE((ids[1] == tank && ids[2] == root) || (ids[1] == root && ids[2] == tank));
}

TEST_F(TopicMatching, OneCallbackUnderSeveralMatchingKeysIsVisitedOnce) {
  // All four subscriptions hold copies of this one callback, so duplicates must be recognised by
  // the callback, not by the id, which differs each time.
  auto shared = named("shared");
  add("/korvane", shared);
  add("/korvane/tank", shared);
  const auto twice = add("/korvane/tank/pose", shared);
  add("/korvane/tank/pose", shared);
  // The exact key is visited first and its first entry wins, so the id is the third one handed
  // out.
  EXPECT_EQ(matched("/korvane/tank/pose"), std::vector<std::uint64_t>{twice});
  // No exact key exists here, and either prefix may be met first, so only the count is checked.
  EXPECT_EQ(matched("/korvane/tank/x").size(), 1u);
}

TEST_F(TopicMatching, TheEmptyKeyMatchesOnlyTheEmptyTopicAndLongerKeysNeverMatch) {
  const auto empty = add("", named("empty"));
  add("/a/b", named("longer"));
  // The empty key is a byte prefix of every topic, so it needs this exception to stay out; "/a/b"
  // is longer than the topic and cannot be its prefix.
  EXPECT_TRUE(matched("/a").empty());
  EXPECT_EQ(matched(""), std::vector<std::uint64_t>{empty});
  // The prefix test is on bytes, not on path segments.
  const auto a = add("/a", named("a"));
  EXPECT_EQ(matched("/ab"), std::vector<std::uint64_t>{a});
}

TEST_F(TopicMatching, AnExactCallbackTakesItsOwnTopicOnly) {
  const auto exact = add("/a", named("exact"), TopicMatch::Exact);
  const auto prefix = add("/a", named("prefix"));
  // Both kinds share one key and match their own topic, in the order they were added. For the
  // longer topics below only the prefix entry remains.
  EXPECT_EQ(matched("/a"), (std::vector<std::uint64_t>{exact, prefix}));
  EXPECT_EQ(matched("/ab"), std::vector<std::uint64_t>{prefix});
  EXPECT_EQ(matched("/a/b"), std::vector<std::uint64_t>{prefix});
}

}  // namespace
}  // namespace korvane::runtime
