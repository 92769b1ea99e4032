// The rules of federated frames: reserved topics, hop paths, and the
// subscription set that decides what is passed on.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "broker/hop_path.hpp"
#include "broker/message_bus/federation_frames.hpp"
#include "broker/message_bus/federation_subscriptions.hpp"

namespace korvane::broker::message_bus {
namespace {

// One topic and the answer expected for it. The name becomes the test's suffix, so it must be
// unique in the table and hold only letters, digits and underscores.
struct ReservedRow {
  const char* name;
  std::string topic;
  bool reserved;
};

void PrintTo(const ReservedRow& row, std::ostream* out) { *out << row.name; }

class ReservedTopic : public ::testing::TestWithParam<ReservedRow> {};

TEST_P(ReservedTopic, IsTheSystemPrefixOnceTrimmed) {
  EXPECT_EQ(is_reserved_topic(GetParam().topic), GetParam().reserved);
}

// The prefix must be followed by a slash or by the end of the trimmed topic: /korvane/status is
// reserved, /korvanex is not. Unicode spaces such as U+3000 are trimmed too, but only at the ends,
// so /korvane /x isn't reserved.
INSTANTIATE_TEST_SUITE_P(
    Topics, ReservedTopic,
    ::testing::Values(ReservedRow{"root", "/korvane", true}, ReservedRow{"under_root", "/korvane/status", true},
                      ReservedRow{"spaces_around", "  /korvane/status\t\n", true},
                      ReservedRow{"unicode_spaces_around", "\u00a0\u3000/korvane\u2003", true},
                      ReservedRow{"root_with_slash", "/korvane/", true},
                      ReservedRow{"longer_name", "/korvanex", false}, ReservedRow{"sibling", "/korvane2/status", false},
                      ReservedRow{"no_leading_slash", "korvane/status", false},
                      ReservedRow{"inner_space", "/korvane /x", false}, ReservedRow{"upper_case", "/KORVANE", false},
                      ReservedRow{"nested_elsewhere", "/robot/korvane", false}, ReservedRow{"empty", "", false},
                      ReservedRow{"only_space", " \t ", false}),
    [](const auto& info) { return std::string(info.param.name); });

// hops is a comma-joined path. Both expectations concern the id b: whether it is a whole piece of
// the path, and what the path becomes once b is appended.
struct HopRow {
  const char* name;
  std::string hops;
  bool holds_b;
  std::string extended;
};

void PrintTo(const HopRow& row, std::ostream* out) { *out << row.name; }

class HopPath : public ::testing::TestWithParam<HopRow> {};

// Extending doesn't look for the id first: a,b becomes a,b,b.
TEST_P(HopPath, HoldsWholeIdsAndExtendsAtTheEnd) {
  EXPECT_EQ(broker::hop_contains(GetParam().hops, "b"), GetParam().holds_b);
  EXPECT_EQ(broker::extend_hops(GetParam().hops, "b"), GetParam().extended);
}

// Each piece of ab,ba,a b has the letter b in it but none equals it, so a plain substring search
// would fail here. Empty pieces are kept: ,, gains a separator and the id and becomes ,,,b.
INSTANTIATE_TEST_SUITE_P(Paths, HopPath,
                         ::testing::Values(HopRow{"empty", "", false, "b"}, HopRow{"other_id", "a", false, "a,b"},
                                           HopRow{"own_id_alone", "b", true, "b,b"},
                                           HopRow{"own_id_last", "a,b", true, "a,b,b"},
                                           HopRow{"own_id_first", "b,a", true, "b,a,b"},
                                           HopRow{"id_as_part_of_another", "ab,ba,a b", false, "ab,ba,a b,b"},
                                           HopRow{"empty_pieces", ",,", false, ",,,b"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SubscriptionSet, ReportsChangesOnly) {
  SubscriptionSet set;
  EXPECT_TRUE(set.add("/a"));
  EXPECT_FALSE(set.add("/a"));
  // With only /a held, these three differ from it in the last byte, by being shorter and by being
  // longer. Removal needs the exact entry, even for /ab, which /a covers.
  EXPECT_FALSE(set.remove("/b"));
  EXPECT_FALSE(set.remove("/"));
  EXPECT_FALSE(set.remove("/ab"));
  EXPECT_TRUE(set.remove("/a"));
  EXPECT_FALSE(set.remove("/a"));
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(set.add(""));
  EXPECT_FALSE(set.add(""));
  EXPECT_TRUE(set.remove(""));
  EXPECT_TRUE(set.empty());
}

// Entries in added go in first, then those in removed come out, and only then are the two probe
// lists asked.
struct CoverRow {
  const char* name;
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<std::string> covered;
  std::vector<std::string> not_covered;
};

void PrintTo(const CoverRow& row, std::ostream* out) { *out << row.name; }

class SubscriptionCover : public ::testing::TestWithParam<CoverRow> {};

TEST_P(SubscriptionCover, CoversTopicsOfWhichAnEntryIsABytePrefix) {
  SubscriptionSet set;
  for (const auto& topic : GetParam().added) set.add(topic);
  // Removal must report a change, so a row may list here only what it added.
  for (const auto& topic : GetParam().removed) EXPECT_TRUE(set.remove(topic)) << topic;
  for (const auto& topic : GetParam().covered) EXPECT_TRUE(set.covers(topic)) << topic;
  for (const auto& topic : GetParam().not_covered) EXPECT_FALSE(set.covers(topic)) << topic;
}

// Matching goes by bytes, not path segments: /a/b covers /a/bc. A start shared by two entries
// isn't an entry itself, so /robot/arm and /robot/base leave /robot/ uncovered. Texts with a zero
// byte carry an explicit length, since a plain literal would end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Sets, SubscriptionCover,
    ::testing::Values(
        CoverRow{"nothing_held", {}, {}, {}, {"", "/a"}},
        CoverRow{"exact_and_prefix",
                 {"/robot/", "/chat"},
                 {},
                 {"/chat", "/chatter", "/robot/pose", "/robot/"},
                 {"/robot", "/cha", "", "/c", "/robot-pose"}},
        CoverRow{"empty_covers_everything", {"/chat", ""}, {}, {"/anything", "", "/chat"}, {}},
        CoverRow{"empty_removed", {"", "/chat"}, {""}, {"/chatter"}, {"/other", ""}},
        CoverRow{"nested_prefixes_outer_removed", {"/a", "/a/b", "/a/b/c"}, {"/a"},
                 {"/a/b", "/a/b/c/d", "/a/bc"}, {"/a", "/a/", "/ab"}},
        CoverRow{"nested_prefixes_inner_removed", {"/a", "/a/b", "/a/b/c"}, {"/a/b", "/a/b/c"},
                 {"/a", "/a/b"}, {"/b", "/"}},
        CoverRow{"split_edge_keeps_both_sides", {"/robot/arm", "/robot/base"}, {},
                 {"/robot/arm/joint", "/robot/base"}, {"/robot/", "/robot/a", "/robot/bas"}},
        CoverRow{"split_edge_rejoined", {"/robot/arm", "/robot/base"}, {"/robot/arm"},
                 {"/robot/base/x"}, {"/robot/arm", "/robot/"}},
        CoverRow{"bytes_above_ascii",
                 {std::string("\xff\x00x", 3), "\xc3\xa9t\xc3\xa9"},
                 {},
                 {std::string("\xff\x00xy", 4), "\xc3\xa9t\xc3\xa9s"},
                 {std::string("\xff\x00", 2), "\xc3\xa9", "\xff"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The set against the plain definition (some entry is a byte prefix), over
// random subscribes and unsubscribes on a small alphabet that makes prefixes
// share and split their edges often.
TEST(SubscriptionSet, AgreesWithAPrefixScanOverRandomChanges) {
  // The fixed seed lets a failing step come up again with the same standard library.
  std::mt19937 random(14);
  // Up to six letters out of three give 1 + 3 + 9 + 27 + 81 + 243 + 729 = 1093 possible texts, so
  // 20000 steps repeat them often and reach both duplicate adds and successful removals.
  const auto random_text = [&random] {
    std::uniform_int_distribution<int> length(0, 6);
    std::uniform_int_distribution<int> letter(0, 2);
    std::string text(static_cast<std::size_t>(length(random)), 'a');
    for (char& c : text) c = static_cast<char>('a' + letter(random));
    return text;
  };
  SubscriptionSet set;
  std::set<std::string> model;
  for (int step = 0; step < 20000; ++step) {
    const std::string topic = random_text();
    if (random() % 2 == 0) {
      // second tells whether the entry was new, which add must report as well. The assertions are
      // fatal because after one difference the later steps would compare sets that no longer
      // match.
      ASSERT_EQ(set.add(topic), model.insert(topic).second) << "add " << topic;
    } else {
      ASSERT_EQ(set.remove(topic), model.erase(topic) == 1) << "remove " << topic;
    }
    ASSERT_EQ(set.size(), model.size());
    const std::string probe = random_text();
    const bool expected =
        std::any_of(model.begin(), model.end(), [&](const std::string& p) { return probe.starts_with(p); });
    ASSERT_EQ(set.covers(probe), expected) << "probe " << probe << " after step " << step;
  }
}

// Many distinct subscriptions, and one very long chain of nested ones, are
// held and released without trouble.
TEST(SubscriptionSet, HoldsManyPrefixesAndLetsThemAllGo) {
  SubscriptionSet set;
  for (int i = 0; i < 100000; ++i) set.add("/topic/" + std::to_string(i));
  std::string chain;
  // The letter is appended before the call, so this adds x, xx and so on up to 2000 letters, each
  // entry a prefix of the next.
  for (int i = 0; i < 2000; ++i) set.add(chain += 'x');
  EXPECT_TRUE(set.covers("/topic/99999/sub"));
  EXPECT_TRUE(set.covers(std::string(5000, 'x')));
  EXPECT_FALSE(set.covers("/topic/"));
  EXPECT_FALSE(set.covers("/other"));
  // Rising order removes /topic/1 before /topic/10, so a prefix goes while longer entries that
  // start with it stay.
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(set.remove("/topic/" + std::to_string(i)));
  // chain still holds all 2000 letters here, so the longest entry goes first and x last.
  for (; !chain.empty(); chain.pop_back()) ASSERT_TRUE(set.remove(chain));
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.covers("/topic/1"));
  EXPECT_FALSE(set.covers("x"));
}

}  // namespace
}  // namespace korvane::broker::message_bus
