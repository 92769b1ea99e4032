/*
 * Checks the in-memory registries behind the console: the words that name an endpoint kind, the
 * endpoint records with their counts, order, expiry and limits, and the type remembered for a
 * topic. Time comes from a ManualClock that a test moves by hand, so lifetimes and warning
 * intervals are crossed without sleeping; where the clock is taken from a temporary, time stands
 * still. Warnings are read back through a LogCapture, which has to exist before the registry calls
 * whose output it must hold. Some tests pass in small limits, and one floods the default ones.
 */
#include "console/registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "console_fixture.hpp"
#include "support/log_capture.hpp"

namespace korvane::console {
namespace {

using common::log::Level;
using test::ManualClock;
using test_support::LogCapture;

// Blanks around the word and letter case are ignored, but the rest must match whole: one letter
// too many spoils "pubs", and the hyphen in "service-client" does not pass for an underscore.
TEST(EndpointKind, ParsesCanonicalAndShortWordsTrimmedAndCaseFolded) {
  const struct {
    const char* text;
    std::optional<EndpointKind> kind;
  } cases[] = {
      {"  Publisher ", EndpointKind::Publisher},   {"SUB", EndpointKind::Subscriber},
      {"SVC_SERVER", EndpointKind::ServiceServer}, {"svc_client", EndpointKind::ServiceClient},
      {"action_client", EndpointKind::ActionClient}, {"act_server", EndpointKind::ActionServer},
      {"pubs", std::nullopt},                      {"service-client", std::nullopt},
      {"", std::nullopt},                          {"listener", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(EndpointKind::parse(c.text), c.kind) << '"' << c.text << '"';
  EXPECT_EQ(EndpointKind(EndpointKind::ServiceServer).name(), "service_server");
  EXPECT_EQ(EndpointKind(EndpointKind::ActionClient).resource_kind(), "action");
  EXPECT_EQ(EndpointKind(EndpointKind::Subscriber).resource_kind(), "topic");
}

// The id alone is the key: the second call under "A" changes node, kind and topic together and
// hands back the record it displaced, where the first call had nothing to return.
TEST(TopologyRegistry, ReRegisteringAnIdReplacesTheWholeRecord) {
  TopologyRegistry registry(ManualClock().clock());
  EXPECT_FALSE(registry.register_endpoint("A", "n1", EndpointKind::Publisher, "/x"));
  auto replaced = registry.register_endpoint("A", "n2", EndpointKind::Subscriber, "/y");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->topic, "/x");
  auto records = registry.snapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].node_name, "n2");
  EXPECT_EQ(records[0].kind, EndpointKind::Subscriber);
  EXPECT_EQ(records[0].topic, "/y");
  // The replaced record no longer counts for its old topic, and a topic without records reads as
  // zero counts, not as a failure.
  EXPECT_EQ(registry.counts_for_topic("/x"), PubSubCounts{});
  EXPECT_FALSE(registry.unregister("unknown"));
  EXPECT_TRUE(registry.unregister("A"));
  EXPECT_EQ(registry.snapshot().size(), 0u);
}

// A record is gone once its age reaches 30 s, not only after it. With "old" registered at 0 and
// "young" at 0.1 s, the clock at 29.9 s still shows two publishers and at 30.0 s only "young",
// then 29.9 s old.
TEST(TopologyRegistry, RecordsExpireThirtySecondsAfterTheirLastRegistration) {
  ManualClock clock;
  TopologyRegistry registry(clock.clock());
  registry.register_endpoint("old", "n", EndpointKind::Publisher, "/x");
  clock.advance(std::chrono::milliseconds(100));
  registry.register_endpoint("young", "n", EndpointKind::Publisher, "/x");
  clock.advance(std::chrono::milliseconds(29800));  // old: 29.9 s
  EXPECT_EQ(registry.counts_for_topic("/x").publishers, 2u);
  clock.advance(std::chrono::milliseconds(100));  // old: exactly 30 s
  EXPECT_EQ(registry.counts_for_topic("/x").publishers, 1u);
  // A refresh keeps a record alive past its first 30 s.
  registry.register_endpoint("young", "n", EndpointKind::Publisher, "/x");
  // The refresh was made at 30.0 s, so at 59.0 s the record counts as 29 s old although it was
  // first registered 58.9 s ago.
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(registry.snapshot().size(), 1u);
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(registry.snapshot().empty());
}

TEST(TopologyRegistry, CountsOnlyPublishersAndSubscribersAndListsInTopicNodeIdOrder) {
  TopologyRegistry registry(ManualClock().clock());
  registry.register_endpoint("p1", "n", EndpointKind::Publisher, "/x");
  registry.register_endpoint("p2", "n", EndpointKind::Publisher, "/x");
  registry.register_endpoint("s1", "n", EndpointKind::Subscriber, "/x");
  registry.register_endpoint("v1", "n", EndpointKind::ServiceServer, "/svc");
  const auto counts = registry.counts_by_topic();
  // "/svc" has nothing but a service server, so it gets no entry at all, not one with zeros.
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts.at("/x"), (PubSubCounts{2, 1}));

  // The ids run against the expected order so that each sort key shows: topic puts "3" last, node
  // name puts "1" ahead of "0", and the id settles "0" before "2".
  TopologyRegistry ordered(ManualClock().clock());
  ordered.register_endpoint("3", "beta", EndpointKind::Publisher, "/b");
  ordered.register_endpoint("2", "beta", EndpointKind::Publisher, "/a");
  ordered.register_endpoint("1", "alpha", EndpointKind::Subscriber, "/a");
  ordered.register_endpoint("0", "beta", EndpointKind::Subscriber, "/a");
  std::vector<std::string> ids;
  for (const auto& record : ordered.snapshot()) ids.push_back(record.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "0", "2", "3"}));
}

TEST(TopologyRegistry, TellsTheHookOfSubscriberRecordsThatExpiryOrAReplacementRemoves) {
  ManualClock clock;
  TopologyRegistry registry(clock.clock());
  std::vector<std::string> told;
  // The lambda holds told by reference, so the hook must not run once told is gone; told is
  // destroyed before the registry.
  registry.set_subscriber_removed_hook([&](const std::string& topic) { told.push_back(topic); });
  registry.register_endpoint("s", "n", EndpointKind::Subscriber, "/a");
  registry.register_endpoint("s", "n", EndpointKind::Subscriber, "/a");  // a refresh changes nothing
  EXPECT_TRUE(told.empty());
  registry.register_endpoint("s", "n", EndpointKind::Subscriber, "/b");   // moved topic
  registry.register_endpoint("s", "n", EndpointKind::Publisher, "/b");    // another kind
  registry.register_endpoint("s2", "n", EndpointKind::Subscriber, "/c");
  registry.register_endpoint("p", "n", EndpointKind::Publisher, "/d");
  clock.advance(std::chrono::seconds(30));
  // All three records are 30 s old and are swept, but "s" is a publisher by now and "p" always
  // was, so the sweep tells the hook of "/c" alone.
  EXPECT_EQ(registry.sweep_expired(), 3u);
  EXPECT_EQ(told, (std::vector<std::string>{"/a", "/b", "/c"}));
  // With a null hook, expiry still removes subscriber records and simply tells no one, so told
  // stays at three.
  registry.set_subscriber_removed_hook(nullptr);
  registry.register_endpoint("s3", "n", EndpointKind::Subscriber, "/e");
  clock.advance(std::chrono::seconds(30));
  registry.sweep_expired();
  EXPECT_EQ(told.size(), 3u);
}

// The result says whether the stored type changed: true for a new topic or another type, false for
// a repeat. Only the overwrite of a different type is worth a warning.
TEST(TopicTypeRegistry, ReportsChangesAndWarnsOnOverwrite) {
  LogCapture logs(Level::Warn);
  TopicTypeRegistry registry(ManualClock().clock(), kMaxTopicTypes);
  EXPECT_TRUE(registry.register_type("/x", "pkg.A"));
  EXPECT_FALSE(registry.register_type("/x", "pkg.A"));
  EXPECT_TRUE(logs.entries().empty());
  EXPECT_TRUE(registry.register_type("/x", "pkg.B"));
  EXPECT_TRUE(logs.find(LogCapture::line(Level::Warn, "korvane::console::topic_registry",
                                         "topic type register overwrite: /x pkg.A -> pkg.B")));
  // Registered after "/x" but listed before it: the snapshot is sorted by topic.
  registry.register_type("/a", "pkg.C");
  EXPECT_EQ(registry.snapshot(),
            (std::vector<std::pair<std::string, std::string>>{{"/a", "pkg.C"}, {"/x", "pkg.B"}}));
}

TEST(TopicTypeRegistry, PastItsCapacityRefusesNewTopicsWithOneWarningAMinute) {
  LogCapture logs(Level::Warn);
  ManualClock clock;
  TopicTypeRegistry registry(clock.clock(), 2);
  EXPECT_TRUE(registry.register_type("/a", "A"));
  EXPECT_TRUE(registry.register_type("/b", "B"));
  const auto refusals = [&] {
    std::size_t n = 0;
    for (const auto& e : logs.entries()) n += e.message.starts_with("topic type registry full");
    return n;
  };
  // The clock does not move during the flood, so a hundred refusals fall into one interval and
  // share one warning.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(registry.register_type("/flood" + std::to_string(i), "F"));
  EXPECT_EQ(refusals(), 1u);
  // Known topics still change type.
  EXPECT_TRUE(registry.register_type("/a", "A2"));
  // The warning interval runs from the last warning, not the last refusal: the silent refusal at
  // 59 s does not put off the warning due at 60 s.
  clock.advance(std::chrono::seconds(59));
  EXPECT_FALSE(registry.register_type("/late", "F"));
  EXPECT_EQ(refusals(), 1u);
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(registry.register_type("/later", "F"));
  EXPECT_EQ(refusals(), 2u);
  EXPECT_EQ(registry.snapshot().size(), 2u);
}

// Matches by prefix, so a test need not know the rest of the warning, and adds each bool as 0 or
// 1.
std::size_t warnings_starting(const LogCapture& logs, std::string_view text) {
  std::size_t n = 0;
  for (const auto& e : logs.entries()) n += e.message.starts_with(text);
  return n;
}

// Three texts of the largest size a registration may carry (1 KiB each),
// numbered so that every record is distinct.
std::string largest_text(char fill, int i) { return fmt::format("{:08}", i) + std::string(1016, fill); }

TEST(TopologyRegistry, AFloodOfTheLargestRegistrationsStopsAtFourMebibytesWithOneWarningAMinute) {
  LogCapture logs(Level::Warn);
  ManualClock clock;
  TopologyRegistry registry(clock.clock());
  // Nothing expires in this loop because the clock stands still. About 9 MB of text is offered,
  // and what exceeds the budget is refused.
  for (int i = 0; i < 3000; ++i) {
    registry.register_endpoint(largest_text('i', i), largest_text('n', i), EndpointKind::Publisher,
                               largest_text('t', i));
  }
  // One record costs 3 * 1024 = 3072 bytes of text, so 4194304 / 3072 gives 1365 whole records;
  // the 1024 bytes left over are too few for another.
  constexpr std::size_t kKept = 4 * 1024 * 1024 / (3 * 1024);
  EXPECT_EQ(registry.snapshot().size(), kKept);
  EXPECT_EQ(warnings_starting(logs, "topology registry full"), 1u);
  // A kept endpoint still refreshes; a minute later the next refusal warns.
  EXPECT_TRUE(registry.register_endpoint(largest_text('i', 0), largest_text('n', 0), EndpointKind::Subscriber,
                                         largest_text('t', 0)));
  EXPECT_EQ(registry.counts_for_topic(largest_text('t', 0)).subscribers, 1u);
  // This also takes the kept records past their 30 s, yet the next registration is still expected
  // to be refused: expired records hold their room until they are swept.
  clock.advance(std::chrono::seconds(60));
  registry.register_endpoint(largest_text('i', 5000), largest_text('n', 5000), EndpointKind::Publisher,
                             largest_text('t', 5000));
  EXPECT_EQ(warnings_starting(logs, "topology registry full"), 2u);
}

TEST(TopologyRegistry, PastEitherLimitANewIdIsRefusedUntilRoomIsMade) {
  // In each row one limit binds and the other has slack. The first stops at two records with 12 of
  // 1024 bytes used; in the second a third record would make 18 bytes where 12 are allowed.
  const struct {
    const char* name;
    TopologyLimits limits;
  } rows[] = {
      {"records", TopologyLimits{2, 1024}},
      {"text bytes", TopologyLimits{100, 2 * 6}},  // two records of "e1", "nn" and "/t"
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture logs(Level::Warn);
    TopologyRegistry registry(ManualClock().clock(), row.limits);
    registry.register_endpoint("e1", "nn", EndpointKind::Publisher, "/t");
    registry.register_endpoint("e2", "nn", EndpointKind::Publisher, "/t");
    registry.register_endpoint("e3", "nn", EndpointKind::Publisher, "/t");
    EXPECT_EQ(registry.counts_for_topic("/t").publishers, 2u);
    EXPECT_EQ(warnings_starting(logs, "topology registry full"), 1u);
    // A refresh of a kept id fits; a refused id fits once one is gone.
    EXPECT_TRUE(registry.register_endpoint("e1", "nn", EndpointKind::Subscriber, "/t"));
    // Removing "e2" frees one record and its 6 bytes, just what "e3" needs under either limit.
    // "e1" has become a subscriber, hence one of each in the counts.
    ASSERT_TRUE(registry.unregister("e2"));
    registry.register_endpoint("e3", "nn", EndpointKind::Publisher, "/t");
    EXPECT_EQ(registry.counts_for_topic("/t"), (PubSubCounts{1, 1}));
  }
}

TEST(TopologyRegistry, ExpiredRecordsGiveTheirRoomBack) {
  ManualClock clock;
  TopologyRegistry registry(clock.clock(), TopologyLimits{1, 1024});
  registry.register_endpoint("old", "n", EndpointKind::Publisher, "/x");
  clock.advance(std::chrono::seconds(30));
  // The sweep must come before the new registration: it is what returns the single place that
  // "old" still occupies.
  EXPECT_EQ(registry.sweep_expired(), 1u);
  registry.register_endpoint("new", "n", EndpointKind::Publisher, "/x");
  EXPECT_EQ(registry.counts_for_topic("/x").publishers, 1u);
}

}  // namespace
}  // namespace korvane::console
