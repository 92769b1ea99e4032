/*
 * Pins the shape of the generated protobuf messages by turning each descriptor into text and
 * comparing it with a literal. Each row of kSchemas becomes one parameterised test, which gets its
 * descriptor through the row's function pointer, passes the fields to render() one by one and
 * joins the pieces with commas. A field that is added, removed, renamed, renumbered or retyped
 * changes that text and fails the row of its message. Only messages with a row are checked, so a
 * new message needs a new row.
 */
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>

#include "geometry_msgs/msg/v1/geometry.pb.h"
#include "korvane_interfaces/action/v1/navigation.pb.h"
#include "korvane_interfaces/msg/v1/control_plane.pb.h"
#include "korvane_interfaces/msg/v1/event.pb.h"
#include "korvane_interfaces/msg/v1/stats.pb.h"
#include "korvane_interfaces/msg/v1/status.pb.h"
#include "korvane_interfaces/msg/v1/topology.pb.h"
#include "korvane_interfaces/srv/v1/reset.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

namespace msg = korvane_interfaces::msg::v1;
namespace geo = geometry_msgs::msg::v1;
namespace act = korvane_interfaces::action::v1;
namespace srv = korvane_interfaces::srv::v1;

// One expected message. The descriptor is held as a pointer to the generated static function, so
// protobuf is asked for it when the test runs and not while the table is being set up.
struct SchemaCase {
  const char* name;
  const Descriptor* (*descriptor)();
  const char* full_name;
  // "number [optional|repeated|packed] type name" per field, in field order.
  const char* fields;
};

// gtest finds this through argument-dependent lookup, so it has to stay in the namespace of
// SchemaCase. Without it a failure would dump the struct's raw bytes.
void PrintTo(const SchemaCase& c, std::ostream* os) { *os << c.name; }

// Gives one field in the notation of the table: field 7 of TopicStats becomes "7 packed double
// sparkline", and a field without a label, such as its field 1, becomes "1 string name".
std::string render(const FieldDescriptor& field) {
  std::string out = std::to_string(field.number()) + " ";
  // Must come before the is_repeated() test, because a packed field is repeated too and would
  // otherwise be labelled "repeated". Proto3 packs repeated numeric fields unless an option turns
  // that off.
  if (field.is_packed()) {
    out += "packed ";
  } else if (field.is_repeated()) {
    // Reached by repeated fields that are not packed, such as lists of messages, which cannot be
    // packed at all.
    out += "repeated ";
  } else if (field.has_optional_keyword()) {
    // Applies only where the .proto spells out the keyword, which lets a reader tell an unset
    // field from a default value. Plain proto3 fields get no label.
    out += "optional ";
  }
  // For a message field type_name() is just "message", so the full name is used to tell one
  // message type from another. message_type() is only meaningful for such fields, hence the test
  // first.
  out += field.type() == FieldDescriptor::TYPE_MESSAGE ? field.message_type()->full_name() : field.type_name();
  return out + " " + field.name();
}

class Schema : public testing::TestWithParam<SchemaCase> {};

TEST_P(Schema, MessageHasExactlyTheseProto3Fields) {
  const Descriptor& type = *GetParam().descriptor();
  EXPECT_EQ(type.full_name(), GetParam().full_name);
  EXPECT_EQ(type.file()->syntax(), FileDescriptor::SYNTAX_PROTO3);
  std::string fields;
  // field(i) follows the order of declaration in the .proto, not the numbers, so moving a field
  // there changes the text even if its number stays.
  for (int i = 0; i < type.field_count(); ++i) {
    // The separator goes before each field but the first, so a message without fields gives an
    // empty string, as the ResetRequest row expects.
    if (i > 0) fields += ", ";
    fields += render(*type.field(i));
  }
  EXPECT_EQ(fields, GetParam().fields);
}

// Adjacent literals are joined by the compiler, so a field list broken over several lines needs
// its ", " at the end of each line but the last. Spacing counts, since the whole string is
// compared.
const SchemaCase kSchemas[] = {
    {"BrokerStatus", &msg::BrokerStatus::descriptor, "korvane_interfaces.msg.v1.BrokerStatus",
     "1 string status, 2 string version, 3 uint64 uptime, 4 uint32 pid, 5 string grpc_addr, 6 string web_addr, "
     "7 string msg_bus_x_sub, 8 string msg_bus_x_pub, 9 string svc_fe, 10 string svc_be, 11 string act_fe, "
     "12 string act_be, 13 double msg_per_sec, 14 uint64 bytes_per_sec, 15 double svc_calls_per_sec, "
     "16 double act_runs_per_sec, 17 uint64 total_messages, 18 uint64 total_errors"},
    {"TopicStats", &msg::TopicStats::descriptor, "korvane_interfaces.msg.v1.TopicStats",
     "1 string name, 2 optional string type_name, 3 double msg_per_sec, 4 uint64 bytes_per_sec, "
     "5 uint64 last_seen, 6 uint64 total_msgs, 7 packed double sparkline, 8 uint64 subscribers, "
     "9 uint64 publishers"},
    {"TopicStatsList", &msg::TopicStatsList::descriptor, "korvane_interfaces.msg.v1.TopicStatsList",
     "1 repeated korvane_interfaces.msg.v1.TopicStats topics"},
    {"ServiceStats", &msg::ServiceStats::descriptor, "korvane_interfaces.msg.v1.ServiceStats",
     "1 string name, 2 uint64 calls, 3 double calls_per_sec, 4 uint64 errors, 5 uint64 timeouts, "
     "6 uint64 avg_latency_ms, 7 uint64 last_call_at, 8 uint64 workers"},
    {"ServiceStatsList", &msg::ServiceStatsList::descriptor, "korvane_interfaces.msg.v1.ServiceStatsList",
     "1 repeated korvane_interfaces.msg.v1.ServiceStats services"},
    {"ActionStats", &msg::ActionStats::descriptor, "korvane_interfaces.msg.v1.ActionStats",
     "1 string name, 2 uint64 runs, 3 double runs_per_sec, 4 uint64 active, 5 uint64 errors, "
     "6 uint64 avg_duration_ms, 7 uint64 last_run_at"},
    {"ActionStatsList", &msg::ActionStatsList::descriptor, "korvane_interfaces.msg.v1.ActionStatsList",
     "1 repeated korvane_interfaces.msg.v1.ActionStats actions"},
    {"TopologyNode", &msg::TopologyNode::descriptor, "korvane_interfaces.msg.v1.TopologyNode",
     "1 string id, 2 string kind, 3 string label, 4 optional string type_name, 5 optional double msg_per_sec"},
    {"TopologyEdge", &msg::TopologyEdge::descriptor, "korvane_interfaces.msg.v1.TopologyEdge",
     "1 string id, 2 string source, 3 string target, 4 string kind, 5 string topic"},
    {"TopologySnapshot", &msg::TopologySnapshot::descriptor, "korvane_interfaces.msg.v1.TopologySnapshot",
     "1 repeated korvane_interfaces.msg.v1.TopologyNode nodes, 2 repeated korvane_interfaces.msg.v1.TopologyEdge edges"},
    {"ConsoleEvent", &msg::ConsoleEvent::descriptor, "korvane_interfaces.msg.v1.ConsoleEvent",
     "1 string id, 2 uint64 ts, 3 string level, 4 string source, 5 string message"},
    {"TopologyRegister", &msg::TopologyRegister::descriptor, "korvane_interfaces.msg.v1.TopologyRegister",
     "1 string endpoint_id, 2 string node_name, 3 string kind, 4 string topic"},
    {"TopologyUnregister", &msg::TopologyUnregister::descriptor, "korvane_interfaces.msg.v1.TopologyUnregister",
     "1 string endpoint_id"},
    {"TopicTypeRegister", &msg::TopicTypeRegister::descriptor, "korvane_interfaces.msg.v1.TopicTypeRegister",
     "1 string topic, 2 string type_name"},
    {"TopicDemand", &msg::TopicDemand::descriptor, "korvane_interfaces.msg.v1.TopicDemand",
     "1 string topic, 2 uint32 subscribers"},
    {"Pose2D", &geo::Pose2D::descriptor, "geometry_msgs.msg.v1.Pose2D", "1 double x, 2 double y, 3 double theta"},
    {"Vector3", &geo::Vector3::descriptor, "geometry_msgs.msg.v1.Vector3", "1 double x, 2 double y, 3 double z"},
    {"Twist", &geo::Twist::descriptor, "geometry_msgs.msg.v1.Twist",
     "1 geometry_msgs.msg.v1.Vector3 linear, 2 geometry_msgs.msg.v1.Vector3 angular"},
    {"ResetRequest", &srv::ResetRequest::descriptor, "korvane_interfaces.srv.v1.ResetRequest", ""},
    {"ResetResponse", &srv::ResetResponse::descriptor, "korvane_interfaces.srv.v1.ResetResponse",
     "1 bool success, 2 string msg"},
    {"PointNavigationGoal", &act::PointNavigationGoal::descriptor, "korvane_interfaces.action.v1.PointNavigationGoal",
     "1 geometry_msgs.msg.v1.Pose2D pose"},
    {"PointNavigationFeedback", &act::PointNavigationFeedback::descriptor,
     "korvane_interfaces.action.v1.PointNavigationFeedback", "1 geometry_msgs.msg.v1.Pose2D current_pose, 2 float progress"},
    {"PointNavigationResult", &act::PointNavigationResult::descriptor,
     "korvane_interfaces.action.v1.PointNavigationResult", "1 bool success, 2 string msg"},
    {"MultiWaypointNavigationGoal", &act::MultiWaypointNavigationGoal::descriptor,
     "korvane_interfaces.action.v1.MultiWaypointNavigationGoal", "1 repeated geometry_msgs.msg.v1.Pose2D poses"},
    {"MultiWaypointNavigationFeedback", &act::MultiWaypointNavigationFeedback::descriptor,
     "korvane_interfaces.action.v1.MultiWaypointNavigationFeedback",
     "1 geometry_msgs.msg.v1.Pose2D current_pose, 2 float progress"},
    {"MultiWaypointNavigationResult", &act::MultiWaypointNavigationResult::descriptor,
     "korvane_interfaces.action.v1.MultiWaypointNavigationResult", "1 bool success, 2 string msg"},
};

// The row's name becomes the end of the test's name, as in
// Messages/Schema.MessageHasExactlyTheseProto3Fields/TopicStats. gtest wants these names unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Messages, Schema, testing::ValuesIn(kSchemas),
                         [](const testing::TestParamInfo<SchemaCase>& info) { return std::string(info.param.name); });

}  // namespace
