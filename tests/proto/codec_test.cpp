/*
 * Checks the protobuf codec against wire bytes written out by hand. On the way out, a table of
 * filled messages goes through encode and must give exactly the listed bytes. On the way in,
 * single tests cover what decode accepts, and a second table checks that broken input fails with
 * an error naming the message and, where known, the field. Wire data is written as spaced hex
 * text: bytes turns it into raw input, and hex turns output back so that a mismatch can be read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "generated/codec.hpp"
#include "geometry_msgs/msg/v1/geometry.pb.h"
#include "korvane_interfaces/action/v1/navigation.pb.h"
#include "korvane_interfaces/msg/v1/control_plane.pb.h"
#include "korvane_interfaces/msg/v1/event.pb.h"
#include "korvane_interfaces/msg/v1/stats.pb.h"
#include "korvane_interfaces/msg/v1/status.pb.h"
#include "korvane_interfaces/msg/v1/topology.pb.h"
#include "korvane_interfaces/srv/v1/reset.pb.h"

namespace {

using google::protobuf::Message;
using korvane::generated::decode;
using korvane::generated::decode_into;
using korvane::generated::encode;

namespace msg = korvane_interfaces::msg::v1;
namespace geo = geometry_msgs::msg::v1;
namespace act = korvane_interfaces::action::v1;
namespace srv = korvane_interfaces::srv::v1;

// Little-endian doubles and float used below.
#define D1 "00 00 00 00 00 00 f0 3f"
// These are macros so that they join neighbouring string literals at compile time: "09 " D1 is one
// key byte and eight value bytes in a single literal.
#define D2 "00 00 00 00 00 00 00 40"
#define D3 "00 00 00 00 00 00 08 40"
#define F_HALF "00 00 00 3f"

// "0a 01 61" -> the three bytes.
std::string bytes(std::string_view hex) {
  // Spaces are skipped and digits taken in pairs, so 6f becomes the one byte 111, the letter o.
  // Text that isn't hex makes std::stoi throw, which fails the test.
  std::string out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Expected texts must match this form exactly: lower case, one space between bytes, none at the
// ends.
std::string hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // unsigned char keeps c >> 4 within 0 to 15; a negative char would index before the digits.
  for (unsigned char c : data) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// T must be named by the caller, since it can't be deduced from a lambda. Without a fill the
// message stays at its defaults. The base-class pointer lets one table hold every message type.
template <typename T>
std::shared_ptr<const Message> make(std::function<void(T&)> fill = {}) {
  auto message = std::make_shared<T>();
  if (fill) fill(*message);
  return message;
}

// The message is shared because GoogleTest copies the parameters, and const because the copies
// point to the same object.
struct EncodeCase {
  const char* name;
  std::shared_ptr<const Message> message;
  const char* hex;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class Encode : public testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, WritesExactlyTheseBytes) { EXPECT_EQ(hex(encode(*GetParam().message)), GetParam().hex); }

void three_poses(act::MultiWaypointNavigationGoal& goal) {
  for (double x : {1.0, 2.0, 3.0}) goal.add_poses()->set_x(x);
}

// The auto parameter makes this a template, so both feedback types get the same values and their
// rows can expect the same bytes.
void feedback_at_one(auto& feedback) {
  feedback.mutable_current_pose()->set_x(1.0);
  feedback.set_progress(0.5F);
}

void result_done(auto& result) {
  result.set_success(true);
  result.set_msg("done");
}

// A key is the field number times 8 plus the wire type. Field 16 as a double gives 16 * 8 + 1 =
// 129, which no longer fits in seven bits and is written as 81 01. Plain fields at zero are left
// out, while optional fields and submessages are written once set, even when empty: 12 00.
const EncodeCase kEncodeCases[] = {
    {"BrokerStatusAtDefaultsIsEmpty", make<msg::BrokerStatus>(), ""},
    {"BrokerStatusField16KeyTakesTwoBytes",
     make<msg::BrokerStatus>([](auto& m) { m.set_act_runs_per_sec(1.0); }), "81 01 " D1},
    {"BrokerStatusWritesFieldsInAscendingOrder",
     make<msg::BrokerStatus>([](auto& m) {
       // Set in reverse on purpose: the bytes must still come as fields 1 (0a), 4 (20) and 18 (90
       // 01).
       m.set_total_errors(1);
       m.set_pid(7);
       m.set_status("ok");
     }),
     "0a 02 6f 6b 20 07 90 01 01"},
    {"TopologyNodeEmptyTypeNameIsWritten", make<msg::TopologyNode>([](auto& m) { m.set_type_name(""); }), "22 00"},
    {"TopologyNodeUnsetOptionalsWriteNothing", make<msg::TopologyNode>([](auto& m) { m.set_id("n"); }), "0a 01 6e"},
    {"TopologyNodeZeroRateIsWritten", make<msg::TopologyNode>([](auto& m) { m.set_msg_per_sec(0.0); }),
     "29 00 00 00 00 00 00 00 00"},
    {"TopicStatsEmptyTypeNameIsWritten", make<msg::TopicStats>([](auto& m) { m.set_type_name(""); }), "12 00"},
    {"TopicStatsSparklineIsPacked",
     make<msg::TopicStats>([](auto& m) {
       // One key and one length serve the whole list: 3a is field 7 with a length, and hex 10 is
       // 16, two doubles of eight bytes.
       m.add_sparkline(1.0);
       m.add_sparkline(2.0);
     }),
     "3a 10 " D1 " " D2},
    {"ActionStatsListWritesOneEntryPerAction",
     make<msg::ActionStatsList>([](auto& m) {
       // The first entry has 3 bytes of name and 2 of runs, hence length 05. The second leaves
       // runs at zero and needs only 03.
       auto* a = m.add_actions();
       a->set_name("a");
       a->set_runs(1);
       m.add_actions()->set_name("b");
     }),
     "0a 05 0a 01 61 10 01 0a 03 0a 01 62"},
    {"ConsoleEventWritesSetFields",
     make<msg::ConsoleEvent>([](auto& m) {
       // 1000 is 7 * 128 + 104. The low seven bits go first with the continuation bit set, 104 +
       // 128 = e8, then 07.
       m.set_id("evt-1");
       m.set_ts(1000);
     }),
     "0a 05 65 76 74 2d 31 10 e8 07"},
    {"TopologyRegisterWritesFourStrings",
     make<msg::TopologyRegister>([](auto& m) {
       m.set_endpoint_id("i");
       m.set_node_name("n");
       m.set_kind("subscriber");
       m.set_topic("/t");
     }),
     "0a 01 69 12 01 6e 1a 0a 73 75 62 73 63 72 69 62 65 72 22 02 2f 74"},
    {"TopicDemandWithZeroSubscribersWritesOnlyTopic", make<msg::TopicDemand>([](auto& m) { m.set_topic("/t"); }),
     "0a 02 2f 74"},
    {"Pose2DAtOriginIsEmpty", make<geo::Pose2D>(), ""},
    {"Pose2DWithXOne", make<geo::Pose2D>([](auto& m) { m.set_x(1.0); }), "09 " D1},
    {"Pose2DWritesThreeDoubles",
     make<geo::Pose2D>([](auto& m) {
       m.set_x(1.0);
       m.set_y(2.0);
       m.set_theta(3.0);
     }),
     "09 " D1 " 11 " D2 " 19 " D3},
    {"TwistEmptyAngularIsWritten", make<geo::Twist>([](auto& m) { m.mutable_angular(); }), "12 00"},
    {"ResetResponseFailedWithoutMsgIsEmpty", make<srv::ResetResponse>(), ""},
    {"ResetResponseSuccessIsOneByte", make<srv::ResetResponse>([](auto& m) { m.set_success(true); }), "08 01"},
    {"PointNavigationFeedbackProgressWithoutPose",
     make<act::PointNavigationFeedback>([](auto& m) { m.set_progress(0.5F); }), "15 " F_HALF},
    {"PointNavigationFeedbackWithPose", make<act::PointNavigationFeedback>(feedback_at_one<act::PointNavigationFeedback>),
     "0a 09 09 " D1 " 15 " F_HALF},
    {"MultiWaypointFeedbackMatchesPointFeedback",
     make<act::MultiWaypointNavigationFeedback>(feedback_at_one<act::MultiWaypointNavigationFeedback>),
     "0a 09 09 " D1 " 15 " F_HALF},
    {"PointNavigationResult", make<act::PointNavigationResult>(result_done<act::PointNavigationResult>),
     "08 01 12 04 64 6f 6e 65"},
    {"MultiWaypointResultMatchesPointResult",
     make<act::MultiWaypointNavigationResult>(result_done<act::MultiWaypointNavigationResult>),
     "08 01 12 04 64 6f 6e 65"},
    {"MultiWaypointGoalWritesPosesInListOrder", make<act::MultiWaypointNavigationGoal>(three_poses),
     "0a 09 09 " D1 " 0a 09 09 " D2 " 0a 09 09 " D3},
};

INSTANTIATE_TEST_SUITE_P(Messages, Encode, testing::ValuesIn(kEncodeCases),
                         [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

TEST(Decode, TopicDemandWithoutSubscribersFieldYieldsZero) {
  auto demand = decode<msg::TopicDemand>(bytes("0a 02 2f 74"));
  // The streamed text is evaluated only on failure, so error() isn't called on a result that holds
  // a value. The check is fatal because the lines below read that value.
  ASSERT_TRUE(demand.has_value()) << demand.error().chain();
  EXPECT_EQ(demand->topic(), "/t");
  EXPECT_EQ(demand->subscribers(), 0U);
}

TEST(Decode, UnknownFieldsOfEveryWireTypeAreSkipped) {
  // The keys 48, 49, 4a, 4b and 4d are field 9 as varint, 64-bit, length-delimited, group and
  // 32-bit. The group holds a field of its own and runs to its end key 4c.
  const char* unknown_field_9[] = {"48 05", "49 " D1, "4a 02 61 62", "4b 08 01 4c", "4d " F_HALF};
  for (const char* field : unknown_field_9) {
    SCOPED_TRACE(field);
    // The known field comes last, so skipping too few or too many bytes would spoil endpoint_id.
    auto unregister = decode<msg::TopologyUnregister>(bytes(std::string(field) + " 0a 01 65"));
    ASSERT_TRUE(unregister.has_value()) << unregister.error().chain();
    EXPECT_EQ(unregister->endpoint_id(), "e");
  }
}

TEST(Decode, FieldsMayComeInAnyOrderAndTheLastSingularValueWins) {
  auto reg = decode<msg::TopologyRegister>(bytes("22 02 2f 74 1a 01 6b 0a 01 61 0a 01 62"));
  ASSERT_TRUE(reg.has_value()) << reg.error().chain();
  EXPECT_EQ(reg->endpoint_id(), "b");
  EXPECT_EQ(reg->kind(), "k");
  EXPECT_EQ(reg->topic(), "/t");
}

TEST(Decode, TwistTellsAnAbsentVectorFromAnEmptyOne) {
  auto without = decode<geo::Twist>(bytes("0a 09 09 " D1));
  ASSERT_TRUE(without.has_value()) << without.error().chain();
  EXPECT_EQ(without->linear().x(), 1.0);
  EXPECT_FALSE(without->has_angular());

  auto empty = decode<geo::Twist>(bytes("12 00"));
  ASSERT_TRUE(empty.has_value()) << empty.error().chain();
  EXPECT_FALSE(empty->has_linear());
  ASSERT_TRUE(empty->has_angular());
  EXPECT_EQ(empty->angular().z(), 0.0);
}

TEST(Decode, MessageFieldSentTwiceIsMerged) {
  // The first pose carries only x (09), the second only y (11). If the second replaced the first,
  // x would be 0.
  auto goal = decode<act::PointNavigationGoal>(bytes("0a 09 09 " D1 " 0a 09 11 " D2));
  ASSERT_TRUE(goal.has_value()) << goal.error().chain();
  EXPECT_EQ(goal->pose().x(), 1.0);
  EXPECT_EQ(goal->pose().y(), 2.0);
}

TEST(Decode, MultiWaypointGoalKeepsPoseOrder) {
  act::MultiWaypointNavigationGoal sent;
  three_poses(sent);
  auto goal = decode<act::MultiWaypointNavigationGoal>(encode(sent));
  ASSERT_TRUE(goal.has_value()) << goal.error().chain();
  ASSERT_EQ(goal->poses_size(), 3);
  EXPECT_EQ(goal->poses(0).x(), 1.0);
  EXPECT_EQ(goal->poses(1).x(), 2.0);
  EXPECT_EQ(goal->poses(2).x(), 3.0);
}

TEST(Decode, RepeatedScalarAcceptsPackedAndUnpackedEntries) {
  // 3a 08 is a packed run of one double, 39 the same field 7 as a single unpacked value. Both
  // append, in order of arrival.
  auto stats = decode<msg::TopicStats>(bytes("3a 08 " D1 " 39 " D2));
  ASSERT_TRUE(stats.has_value()) << stats.error().chain();
  EXPECT_EQ(std::vector<double>(stats->sparkline().begin(), stats->sparkline().end()), (std::vector<double>{1, 2}));
}

TEST(Decode, ResetRequestAcceptsAnyWellFormedBody) {
  // Field 1 comes once as a varint and once with a length, and both pass. The body is still
  // parsed: the failure table has one for this message that is cut short.
  for (const char* body : {"", "08 01 12 01 61", "0a 00"}) {
    SCOPED_TRACE(body);
    auto request = decode<srv::ResetRequest>(bytes(body));
    EXPECT_TRUE(request.has_value()) << request.error().chain();
  }
}

TEST(Decode, ReplacesWhatTheMessageHeldBefore) {
  msg::TopicDemand demand;
  // The input has no subscribers field, so the 3 can only vanish if decode_into clears the message
  // first.
  demand.set_subscribers(3);
  ASSERT_TRUE(decode_into(demand, bytes("0a 01 74")).has_value());
  EXPECT_EQ(demand.topic(), "t");
  EXPECT_EQ(demand.subscribers(), 0U);
}

// blank makes a new message for each run, because decode_into writes to it. error is the full
// chain, outermost context first.
struct FailureCase {
  const char* name;
  std::shared_ptr<Message> (*blank)();
  const char* hex;
  const char* error;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

template <typename T>
std::shared_ptr<Message> blank() {
  return std::make_shared<T>();
}

class DecodeFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(DecodeFailure, NamesTheMessageAndField) {
  auto message = GetParam().blank();
  auto result = decode_into(*message, bytes(GetParam().hex));
  ASSERT_FALSE(result.has_value());
  // message() is the outermost link alone; chain() adds the inner ones after colons.
  EXPECT_EQ(result.error().message(), std::string("decode ") + message->GetDescriptor()->name());
  EXPECT_EQ(result.error().chain(), GetParam().error);
}

// Lengths are checked against the enclosing data first: 0a 09 with three bytes left fails at pose
// itself, while 12 03 fits and the error comes from z inside, which has two of its eight bytes. A
// packed run of 7 bytes can't hold whole doubles. In 10 ff the last byte promises another. c3
// opens a two-byte UTF-8 sequence that 28 can't continue, and 0c is 1 * 8 + 4, a group end with no
// start.
const FailureCase kFailureCases[] = {
    {"TopicTypeRegisterTypeNameNotUtf8", blank<msg::TopicTypeRegister>, "0a 01 74 12 02 c3 28",
     "decode TopicTypeRegister: TopicTypeRegister.type_name: invalid UTF-8 in string"},
    {"TopologyRegisterEndpointIdNotUtf8", blank<msg::TopologyRegister>, "0a 01 ff",
     "decode TopologyRegister: TopologyRegister.endpoint_id: invalid UTF-8 in string"},
    {"PointNavigationGoalPoseRunsPastTheEnd", blank<act::PointNavigationGoal>, "0a 09 09 00 00",
     "decode PointNavigationGoal: PointNavigationGoal.pose: length 9 runs past the end of the data"},
    {"TwistAngularZTruncated", blank<geo::Twist>, "12 03 19 00 00",
     "decode Twist: Twist.angular: Vector3.z: truncated value"},
    {"MultiWaypointGoalSecondPoseTruncated", blank<act::MultiWaypointNavigationGoal>, "0a 00 0a 02 09 00",
     "decode MultiWaypointNavigationGoal: MultiWaypointNavigationGoal.poses: Pose2D.x: truncated value"},
    {"ResetRequestWithTruncatedUnknownField", blank<srv::ResetRequest>, "0a 05",
     "decode ResetRequest: ResetRequest field 1: length 5 runs past the end of the data"},
    {"TopicStatsPackedSparklineTruncated", blank<msg::TopicStats>, "3a 07 00 00 00 00 00 00 00",
     "decode TopicStats: TopicStats.sparkline: truncated packed value"},
    {"TopicDemandSubscribersVarintUnterminated", blank<msg::TopicDemand>, "10 ff",
     "decode TopicDemand: TopicDemand.subscribers: truncated value"},
    {"FieldNumberZero", blank<msg::TopicDemand>, "00", "decode TopicDemand: invalid tag"},
    {"EndGroupOutsideAGroup", blank<msg::TopicDemand>, "0c", "decode TopicDemand: unexpected end of group 1"},
};

INSTANTIATE_TEST_SUITE_P(Messages, DecodeFailure, testing::ValuesIn(kFailureCases),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
