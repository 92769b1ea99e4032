/*
 * Checks the frame layouts the action broker exchanges with clients and workers. The builder tests
 * turn finished frames back into strings to compare them whole, while the parser test feeds a
 * table of raw messages to parse_worker_message and checks the class and the fields of each.
 */
#include "broker/action_bus/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::broker::action_bus::broker::wire {
namespace {

using Strings = std::vector<std::string>;

zmq_helpers::Frames frames(const Strings& parts) {
  zmq_helpers::Frames out;
  for (const auto& p : parts) out.emplace_back(p.data(), p.size());
  return out;
}

Strings strings(const zmq_helpers::Frames& fs) {
  Strings out;
  for (const auto& f : fs) out.emplace_back(zmq_helpers::view(f));
  return out;
}

TEST(ActionWireTest, ErrorBodyIsCodeZeroByteAction) {
  // The explicit length is needed because a plain literal would end at the zero byte: 9 + 1 + 3 =
  // 13. With an empty action the separator remains, giving 10.
  EXPECT_EQ(build_error_body("NO_WORKER", "nav"), std::string("NO_WORKER\0nav", 13));
  EXPECT_EQ(build_error_body("NO_WORKER", ""), std::string("NO_WORKER\0", 10));
}

TEST(ActionWireTest, BuildersLayOutTheirFrames) {
  // The recipient's identity comes first. An empty body still takes up a frame, so the frame count
  // stays fixed.
  EXPECT_EQ(strings(build_client_reply("C", "A", "G", "RESULT", "")), (Strings{"C", "A", "G", "RESULT", ""}));
  EXPECT_EQ(strings(build_worker_goal("W", "C", "A", "G", "B")), (Strings{"W", "C", "A", "G", "GOAL", "B"}));
  EXPECT_EQ(strings(build_worker_cancel("W", "C", "A", "G", "B")), (Strings{"W", "C", "A", "G", "CANCEL", "B"}));
}

TEST(ActionWireTest, WorkerMessagesAreClassifiedByFrameCountAndWord) {
  using Type = WorkerMessage::Type;
  struct Row {
    const char* name;
    Strings parts;
    Type type;
    // The defaults let rows leave out what does not apply: control is compared only for Control
    // rows and is_result only for Reply rows.
    ControlKind control = ControlKind::Ready;
    bool is_result = false;
  };
  // Three frames with the word second make a control message, six with the word fifth a reply. An
  // empty action frame is accepted but a missing one is not, words are case-sensitive, and CANCEL
  // is valid only towards a worker.
  const Row rows[] = {
      {"ready", {"W", "READY", "A"}, Type::Control, ControlKind::Ready},
      {"heartbeat with empty action", {"W", "HEARTBEAT", ""}, Type::Control, ControlKind::Heartbeat},
      {"disconnect", {"W", "DISCONNECT", "A"}, Type::Control, ControlKind::Disconnect},
      {"ready without action", {"W", "READY"}, Type::Invalid},
      {"lower-case ready", {"W", "ready", "A"}, Type::Invalid},
      {"result", {"W", "C", "A", "G", "RESULT", "B"}, Type::Reply, ControlKind::Ready, true},
      {"feedback", {"W", "C", "A", "G", "FEEDBACK", "B"}, Type::Reply, ControlKind::Ready, false},
      {"cancel from a worker", {"W", "C", "A", "G", "CANCEL", "B"}, Type::Invalid},
      {"seven frames", {"W", "C", "A", "G", "RESULT", "B", "x"}, Type::Invalid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto fs = frames(row.parts);
    const WorkerMessage msg = parse_worker_message(fs);
    // Stops the whole test on a wrong type, since the field checks below make sense only for the
    // right one; the trace names the row.
    ASSERT_EQ(msg.type, row.type);
    if (row.type == Type::Control) {
      EXPECT_EQ(msg.control, row.control);
      EXPECT_EQ(msg.worker, "W");
      EXPECT_EQ(msg.action, row.parts[2]);
    }
    if (row.type == Type::Reply) {
      EXPECT_EQ(msg.is_result, row.is_result);
      EXPECT_EQ(Strings({std::string(msg.worker), std::string(msg.client), std::string(msg.action),
                         std::string(msg.goal_id), std::string(msg.body)}),
                (Strings{"W", "C", "A", "G", "B"}));
    }
  }
}

}  // namespace
}  // namespace korvane::broker::action_bus::broker::wire
