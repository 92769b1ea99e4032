// The rules of federated frames: reserved topics, hop paths, and the
// subscription set that decides what is passed on.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "broker/message_bus/federation_frames.hpp"
#include "broker/message_bus/federation_subscriptions.hpp"

namespace korvane::broker::message_bus {
namespace {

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

struct HopRow {
  const char* name;
  std::string hops;
  bool holds_b;
  std::string extended;
};

void PrintTo(const HopRow& row, std::ostream* out) { *out << row.name; }

class HopPath : public ::testing::TestWithParam<HopRow> {};

TEST_P(HopPath, HoldsWholeIdsAndExtendsAtTheEnd) {
  EXPECT_EQ(hop_path_holds(GetParam().hops, "b"), GetParam().holds_b);
  EXPECT_EQ(extend_hop_path(GetParam().hops, "b"), GetParam().extended);
}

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
  EXPECT_FALSE(set.remove("/b"));
  EXPECT_TRUE(set.remove("/a"));
  EXPECT_FALSE(set.remove("/a"));
  EXPECT_TRUE(set.empty());
}

TEST(SubscriptionSet, CoversTopicsOfWhichAnEntryIsABytePrefix) {
  SubscriptionSet set;
  EXPECT_FALSE(set.covers(""));
  set.add("/robot/");
  set.add("/chat");
  EXPECT_TRUE(set.covers("/chat"));
  EXPECT_TRUE(set.covers("/chatter"));
  EXPECT_TRUE(set.covers("/robot/pose"));
  EXPECT_FALSE(set.covers("/robot"));
  EXPECT_FALSE(set.covers("/cha"));
  EXPECT_FALSE(set.covers(""));
  set.add("");
  EXPECT_TRUE(set.covers("/anything"));
  EXPECT_TRUE(set.covers(""));
}

}  // namespace
}  // namespace korvane::broker::message_bus
