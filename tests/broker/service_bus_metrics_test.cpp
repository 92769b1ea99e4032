/*
 * Checks the per-service counters on their own, without a broker or sockets. Starting a call
 * raises the service's call count and stores a start entry under service, client and request id;
 * an answer takes the entry out and folds the elapsed time into the average, while a withdrawal
 * undoes the start. Errors, worker deaths and pending time-outs have separate counters, and a
 * snapshot lists the rows by name with a total.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "broker/service_bus/metrics.hpp"

namespace korvane::broker::service_bus {
namespace {

TEST(ServiceMetricsTest, AWithdrawnCallIsTakenBackWhole) {
  ServiceMetrics metrics;
  metrics.record_call_start("svc", "C", "r1");
  metrics.record_call_start("svc", "C", "r2");
  // Takes the count from 2 back to 1 and drops the start entry of r2, without counting an error.
  metrics.record_call_withdrawn("svc", "C", "r2");
  EXPECT_EQ(metrics.counters("svc")->calls.load(), 1u);
  EXPECT_EQ(metrics.counters("svc")->errors.load(), 0u);
  EXPECT_EQ(metrics.pending_starts(), 1u);
}

TEST(ServiceMetricsTest, LatencyAverageWeighsEachNewSampleOneEighth) {
  struct Row {
    const char* name;
    std::vector<std::uint64_t> samples;
    std::vector<std::uint64_t> averages;
  };
  // The averages follow (7 * average + sample) / 8 in whole numbers: 40 and 80 give 360 / 8 = 45,
  // then a 0 gives 315 / 8 = 39. An average of 0 counts as no sample yet, so 16 is taken whole. In
  // the last row the sum sticks at the maximum before the division.
  const std::vector<Row> rows = {
      {"40, 80, 0", {40, 80, 0}, {40, 45, 39}},
      {"first zero restarts from the next sample", {0, 16}, {0, 16}},
      {"saturates instead of overflowing",
       {std::numeric_limits<std::uint64_t>::max(), 8},
       {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() / 8}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint64_t avg = 0;
    std::vector<std::uint64_t> seen;
    for (auto s : row.samples) seen.push_back(avg = ServiceMetrics::fold_latency(avg, s));
    EXPECT_EQ(seen, row.averages);
  }
}

TEST(ServiceMetricsTest, AnsweredCallUpdatesLatencyOnceAndUnknownAnswerOnlyStamps) {
  auto m = ServiceMetrics::create();
  m->record_call_start("svc", "c", "r");
  EXPECT_EQ(m->pending_starts(), 1u);
  m->record_call_ok("svc", "c", "r");
  EXPECT_EQ(m->pending_starts(), 0u);
  // The start entry is gone, so this repeat adds neither a call nor a latency sample.
  m->record_call_ok("svc", "c", "r");
  m->record_call_ok("other", "c", "never");
  const auto snap = m->snapshot();
  ASSERT_EQ(snap.services.size(), 2u);
  EXPECT_EQ(snap.services[0].name, "other");
  EXPECT_EQ(snap.services[0].calls, 0u);
  EXPECT_EQ(snap.services[0].avg_latency_ms, 0u);
  EXPECT_GT(snap.services[0].last_call_at_ms, 0u);
  EXPECT_EQ(snap.services[1].calls, 1u);
  EXPECT_EQ(snap.total_calls, 1u);
}

TEST(ServiceMetricsTest, TwoStartsOfOneCallKeepOne) {
  auto m = ServiceMetrics::create();
  m->record_call_start("svc", "c", "r");
  m->record_call_start("svc", "c", "r");
  EXPECT_EQ(m->pending_starts(), 1u);
  // Both starts count as calls, though the second replaced the first one's entry.
  EXPECT_EQ(m->snapshot().services[0].calls, 2u);
}

TEST(ServiceMetricsTest, StartMapIsEmptiedWholeBeyondTenThousand) {
  auto m = ServiceMetrics::create();
  // Runs to 10000 inclusive, which makes 10001 entries. The limit is checked before inserting, so
  // the next start finds more than 10000, empties the map and leaves just itself.
  for (int i = 0; i <= 10000; ++i) m->record_call_start("svc", "c", std::to_string(i));
  EXPECT_EQ(m->pending_starts(), 10001u);
  m->record_call_start("svc", "c", "last");
  EXPECT_EQ(m->pending_starts(), 1u);
}

TEST(ServiceMetricsTest, ErrorKindsCountSeparately) {
  auto m = ServiceMetrics::create();
  m->record_error("svc");
  m->record_error("svc");
  m->record_worker_died("svc");
  m->record_pending_timeout("svc");
  const auto row = m->snapshot().services.at(0);
  EXPECT_EQ(row.errors, 2u);
  EXPECT_EQ(row.worker_died, 1u);
  EXPECT_EQ(row.pending_timeouts, 1u);
  // A death or time-out does not raise the error count by itself; whoever records one must record
  // the error as well.
  EXPECT_EQ(row.calls, 0u);
}

TEST(ServiceMetricsTest, SnapshotListsServicesByNameBytewise) {
  auto m = ServiceMetrics::create();
  EXPECT_TRUE(m->snapshot().services.empty());
  EXPECT_EQ(m->snapshot().total_calls, 0u);
  for (const char* name : {"b", "a", "ab", "\xc3\xa9"}) m->record_error(name);
  std::vector<std::string> names;
  for (const auto& row : m->snapshot().services) names.push_back(row.name);
  // Bytes compare as unsigned, so 0xc3 sorts after every ASCII letter, and "a" comes before the
  // longer "ab".
  EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b", "\xc3\xa9"}));
}

}  // namespace
}  // namespace korvane::broker::service_bus
