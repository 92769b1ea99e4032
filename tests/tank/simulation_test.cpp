// The simulation end to end: a broker started here, the tank on its own
// thread, and bare bus clients driving it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "generated/codec.hpp"
#include "korvane_interfaces/action/v1/navigation.pb.h"
#include "korvane_interfaces/srv/v1/reset.pb.h"
#include "tank/manager.hpp"
#include "tank_fixture.hpp"

namespace korvane::tank::test {
namespace {

using geometry_msgs::msg::v1::Pose2D;
using korvane_interfaces::action::v1::MultiWaypointNavigationGoal;
using korvane_interfaces::action::v1::PointNavigationFeedback;
using korvane_interfaces::action::v1::PointNavigationGoal;
using korvane_interfaces::action::v1::PointNavigationResult;

// The action names serve both as the target of send_goal and as the topic expected in the
// "action_server" registrations.
constexpr const char* kPoint = "/korvane/tank/point_navigation";
constexpr const char* kMulti = "/korvane/tank/multi_waypoint_navigation";

std::string point_goal(double x, double y, double theta) {
  PointNavigationGoal goal;
  goal.mutable_pose()->set_x(x);
  goal.mutable_pose()->set_y(y);
  goal.mutable_pose()->set_theta(theta);
  return generated::encode(goal);
}

std::string multi_goal(const std::vector<std::array<double, 3>>& poses) {
  MultiWaypointNavigationGoal goal;
  for (const auto& [x, y, theta] : poses) {
    Pose2D* pose = goal.add_poses();
    pose->set_x(x);
    pose->set_y(y);
    pose->set_theta(theta);
  }
  return generated::encode(goal);
}

// Reads the results of both actions through the point navigation type. An answer without a RESULT
// is decoded as an empty body, its absence having been reported by wait_goal. A body that does not
// decode marks the test as failed but does not end it: the caller goes on with a default result,
// whose success is false and whose msg is empty.
PointNavigationResult result_of(const TankDriver::GoalAnswer& answer) {
  auto result = generated::decode<PointNavigationResult>(answer.result.value_or(""));
  EXPECT_TRUE(result.has_value());
  return result.value_or(PointNavigationResult());
}

// Keeps the order of arrival, which the progress checks depend on. A body that does not decode
// fails the test and is left out, so the list can be shorter than answer.feedback.
std::vector<PointNavigationFeedback> feedback_of(const TankDriver::GoalAnswer& answer) {
  std::vector<PointNavigationFeedback> out;
  for (const std::string& body : answer.feedback) {
    auto feedback = generated::decode<PointNavigationFeedback>(body);
    EXPECT_TRUE(feedback.has_value());
    if (feedback) out.push_back(*feedback);
  }
  return out;
}

// The comparison is exact on purpose: a single tick of movement makes it false, so it can prove
// both that the tank never moved and that it has begun to.
bool at_start(const Pose2D& pose) { return pose.x() == 5.5 && pose.y() == 5.5 && pose.theta() == 0.0; }

class TankSimulationTest : public testing::Test {
 protected:
  // The order of these members matters. The tank and the driver take their addresses from the
  // broker, so it is built first, and members are destroyed in reverse: the driver goes first,
  // then the tank is stopped and joined, and the broker ends last.
  TankBroker broker_;
  RunningTank tank_{broker_.endpoints()};
  TankDriver driver_{broker_};

  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a tank that
  // published nothing.
  void SetUp() override { driver_.wait_online(); }
};

TEST_F(TankSimulationTest, PublishesTheStartPoseEvery50msWithoutCommands) {
  // The clock starts when this pose arrives, so the 20 poses that follow span 20 full ticks.
  const auto first = driver_.next_pose();
  ASSERT_TRUE(first.has_value());
  const auto begun = std::chrono::steady_clock::now();
  constexpr int kPoses = 20;
  for (int i = 0; i < kPoses; ++i) {
    const auto pose = driver_.next_pose();
    ASSERT_TRUE(pose.has_value());
    EXPECT_TRUE(at_start(*pose)) << pose->ShortDebugString();
  }
  // Ticks are measured from the previous tick: never faster than 50 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, kPoses * 45ms);
  EXPECT_TRUE(tank_.handle().ready->raised());
}

TEST_F(TankSimulationTest, CommandsMoveTheTankWhichStopsOnceTheyStop) {
  // Sends one command for each pose awaited, which keeps commands fresh at about the rate of the
  // ticks. 400 rounds of 50 ms give the tank roughly 20 s to get from 5.5 to 6.0.
  const auto moved = [&] {
    for (int i = 0; i < 400; ++i) {
      driver_.command(1.0, 0.0);
      if (auto pose = driver_.next_pose(); pose && pose->x() >= 6.0) return true;
    }
    return false;
  }();
  ASSERT_TRUE(moved);
  // No command any more: within 100 ms (and one tick in flight) it stands.
  const auto settled = driver_.standstill();
  ASSERT_TRUE(settled.has_value());
  for (int i = 0; i < 6; ++i) {
    const auto pose = driver_.next_pose();
    ASSERT_TRUE(pose.has_value());
    EXPECT_EQ(pose->x(), settled->x());
    // The tank started with heading 0 and was given no turn, so y must not have changed at all.
    EXPECT_EQ(pose->y(), 5.5);
  }
}

TEST_F(TankSimulationTest, PositionsStayInsideTheArena) {
  const auto against_wall = [&] {
    for (int i = 0; i < 400; ++i) {
      driver_.command(1000.0, 0.0);
      // Equality with 11.0 is meant: the tank has to come to lie on the bound itself, not merely
      // near it.
      if (auto pose = driver_.next_pose(); pose && pose->x() == 11.0) return true;
    }
    return false;
  }();
  ASSERT_TRUE(against_wall);
  for (int i = 0; i < 30; ++i) {
    // At 3.0 a second, 30 ticks of 50 ms ask for a turn of about 4.5 radians. That points the tank
    // towards growing y, then falling x, then falling y, so the full speed presses on the other
    // bounds too.
    driver_.command(1000.0, 3.0);
    const auto pose = driver_.next_pose();
    ASSERT_TRUE(pose.has_value());
    EXPECT_GE(pose->x(), 0.0);
    EXPECT_LE(pose->x(), 11.0);
    EXPECT_GE(pose->y(), 0.0);
    EXPECT_LE(pose->y(), 11.0);
  }
}

TEST_F(TankSimulationTest, NonFiniteAndUndecodableCommandsLeaveThePoseAlone) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 10; ++i) {
    driver_.command(kNaN, 0.0);
    // The linear part is finite here, so the pose stays put only if one bad field discards the
    // whole command.
    driver_.command(1.0, kInf);
    // Sent raw because command() can only produce an encoded Twist.
    driver_.publish_raw("/korvane/tank/cmd_vel", "\xff\xff\xff");
    const auto pose = driver_.next_pose();
    ASSERT_TRUE(pose.has_value());
    EXPECT_TRUE(at_start(*pose)) << pose->ShortDebugString();
  }
  // The tank still follows a good command afterwards.
  EXPECT_TRUE(driver_.pose_where([&](const Pose2D& pose) {
    driver_.command(0.0, 1.0);
    return pose.theta() > 0.1;
  }));
}

TEST_F(TankSimulationTest, ResetReturnsTheStartPose) {
  // Driving with a turn moves x, y and theta away from their start values, so the reset has to
  // restore all three.
  ASSERT_TRUE(driver_.pose_where([&](const Pose2D& pose) {
    driver_.command(1.0, 0.5);
    return pose.x() > 5.8;
  }));
  // Commands still on their way would move it again after the reset.
  ASSERT_TRUE(driver_.standstill().has_value());
  auto reply = generated::decode<korvane_interfaces::srv::v1::ResetResponse>(driver_.call_reset());
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->success());
  EXPECT_EQ(reply->msg(), "");
  // Searches instead of taking the next pose, because poses published before the reset may still
  // be queued.
  EXPECT_TRUE(driver_.pose_where(at_start, 5s).has_value());
  // A request that does not decode gets an empty reply and changes nothing.
  EXPECT_EQ(driver_.call_reset("\x0a\x05"), "");
}

TEST_F(TankSimulationTest, PointNavigationSendsFeedbackThenTheResultAndEndsOnTheGoal) {
  // The goal lies straight ahead, but its theta differs from the direction of travel, so the tank
  // must also turn to the requested heading to finish.
  const std::string goal = driver_.send_goal(kPoint, point_goal(6.5, 5.5, 0.5));
  const auto answer = driver_.wait_goal(goal);
  const PointNavigationResult result = result_of(answer);
  EXPECT_TRUE(result.success());
  EXPECT_EQ(result.msg(), "");
  const auto feedback = feedback_of(answer);
  ASSERT_GE(feedback.size(), 3U);
  // Progress may repeat between two samples but must not fall.
  for (std::size_t i = 1; i < feedback.size(); ++i) EXPECT_GE(feedback[i].progress(), feedback[i - 1].progress());
  EXPECT_EQ(feedback.back().progress(), 1.0F);
  // The last sample must carry the goal's own numbers, without a tolerance, and the pose topic
  // must show the same pose below.
  EXPECT_EQ(feedback.back().current_pose().x(), 6.5);
  EXPECT_EQ(feedback.back().current_pose().theta(), 0.5);
  EXPECT_TRUE(driver_.pose_where([](const Pose2D& p) { return p.x() == 6.5 && p.y() == 5.5 && p.theta() == 0.5; }));
}

TEST_F(TankSimulationTest, MultiWaypointNavigationPassesEveryWaypoint) {
  // Both legs are 0.7 long, from 5.5 to 6.2 in x and then in y, so progress is one half at the
  // first waypoint. The heading -7.0 lies beyond a full turn and must come back unchanged, not
  // wrapped.
  const std::string goal = driver_.send_goal(kMulti, multi_goal({{6.2, 5.5, 3.0}, {6.2, 6.2, -7.0}}));
  const auto answer = driver_.wait_goal(goal);
  EXPECT_TRUE(result_of(answer).success());
  const auto feedback = feedback_of(answer);
  // Demands a sample exactly on the waypoint, so a path that cuts the corner does not pass.
  const auto has_sample = [&](double x, double y, float progress) {
    for (const auto& f : feedback) {
      if (f.current_pose().x() == x && f.current_pose().y() == y && f.progress() == progress) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_sample(6.2, 5.5, 0.5F));
  EXPECT_TRUE(has_sample(6.2, 6.2, 1.0F));
  ASSERT_FALSE(feedback.empty());
  EXPECT_EQ(feedback.back().current_pose().theta(), -7.0);
}

TEST_F(TankSimulationTest, ASecondGoalAbortsTheFirstAndDrivesOnFromThere) {
  // The goal is 5.0 away, so it is still being driven when x passes 5.8 and the second goal
  // arrives.
  const std::string first = driver_.send_goal(kPoint, point_goal(10.5, 5.5, 0.0));
  const auto underway = driver_.pose_where([](const Pose2D& p) { return p.x() > 5.8; });
  ASSERT_TRUE(underway.has_value());
  const std::string second = driver_.send_goal(kPoint, point_goal(underway->x(), 7.0, 0.0));
  // Messages of the second goal that arrive during this wait are kept by the driver and handed out
  // by the next wait_goal.
  const PointNavigationResult aborted = result_of(driver_.wait_goal(first));
  EXPECT_FALSE(aborted.success());
  EXPECT_EQ(aborted.msg(), "aborted");
  const auto answer = driver_.wait_goal(second);
  EXPECT_TRUE(result_of(answer).success());
  const auto feedback = feedback_of(answer);
  ASSERT_FALSE(feedback.empty());
  EXPECT_EQ(feedback.back().current_pose().y(), 7.0);
  // An x below 10.0 shows that the tank left the first route instead of finishing it at 10.5
  // before turning to the second goal.
  EXPECT_LT(feedback.back().current_pose().x(), 10.0);
}

TEST_F(TankSimulationTest, EmptyGoalsStopARunningNavigationWithTheirAnswers) {
  struct Row {
    const char* name;
    const char* action;
    std::string body;
    const char* msg;
  };
  // An empty body decodes to a goal with nothing set. Both actions stop the running navigation for
  // it, but they answer with different texts.
  const std::vector<Row> rows{{"point goal without pose", kPoint, "", "missing pose"},
                              {"multi-waypoint goal without poses", kMulti, "", "cancelled"}};
  for (const Row& row : rows) {
    // From the start pose, so that a moving pose is this navigation's.
    (void)driver_.call_reset();
    ASSERT_TRUE(driver_.pose_where(at_start).has_value());
    const std::string running = driver_.send_goal(kMulti, multi_goal({{10.5, 10.5, 0.0}, {0.5, 0.5, 0.0}}));
    // Waiting for movement makes sure the long navigation is under way before the empty goal
    // arrives. Otherwise nothing would show that it was interrupted.
    ASSERT_TRUE(driver_.pose_where([](const Pose2D& p) { return !at_start(p); }));
    const auto answer = driver_.wait_goal(driver_.send_goal(row.action, row.body));
    const PointNavigationResult result = result_of(answer);
    EXPECT_FALSE(result.success()) << row.name;
    EXPECT_EQ(result.msg(), row.msg) << row.name;
    EXPECT_TRUE(answer.feedback.empty()) << row.name;
    // The "aborted" result may have come in while the empty goal's answer was awaited; wait_goal
    // finds it among the messages it kept.
    EXPECT_EQ(result_of(driver_.wait_goal(running)).msg(), "aborted") << row.name;
  }
}

TEST_F(TankSimulationTest, GoalsThatCannotBeFollowedAreAnsweredWithoutMovingTheTank) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const auto refused = driver_.wait_goal(driver_.send_goal(kPoint, point_goal(kNaN, 6.0, 0.0)));
  EXPECT_FALSE(result_of(refused).success());
  EXPECT_EQ(result_of(refused).msg(), "invalid waypoint 0: x, y and theta must be finite numbers");
  // The first waypoint is valid and the second is not. The whole goal has to be refused before any
  // driving, so the tank must not set off for the first one. The index in the text counts from 0.
  const auto refused_multi = driver_.wait_goal(driver_.send_goal(kMulti, multi_goal({{6.0, 6.0, 0.0}, {1.0, kInf, 0.0}})));
  EXPECT_EQ(result_of(refused_multi).msg(), "invalid waypoint 1: x, y and theta must be finite numbers");
  // A goal that does not decode: a RESULT with an empty body.
  const auto undecodable = driver_.wait_goal(driver_.send_goal(kPoint, "\x0a\x7f"));
  // Comparing with an optional that holds "" tells an empty RESULT apart from no RESULT, which
  // would be nullopt.
  EXPECT_EQ(undecodable.result, std::optional<std::string>(""));
  EXPECT_TRUE(undecodable.feedback.empty());
  for (int i = 0; i < 5; ++i) {
    const auto pose = driver_.next_pose();
    ASSERT_TRUE(pose.has_value());
    EXPECT_TRUE(at_start(*pose)) << pose->ShortDebugString();
  }
}

TEST_F(TankSimulationTest, StopDuringANavigationDoesNotWaitForIt) {
  // About a minute of driving if it were left to finish.
  const std::string goal = driver_.send_goal(
      kMulti, multi_goal({{10.5, 10.5, 0.0}, {0.5, 0.5, 0.0}, {10.5, 0.5, 0.0}, {0.5, 10.5, 0.0}, {10.5, 10.5, 0.0}}));
  ASSERT_TRUE(driver_.pose_where([](const Pose2D& p) { return p.x() > 5.8; }));
  // The fixture's destructor calls stop() once more after this, so the handle gets a second
  // request_stop and join.
  EXPECT_LT(tank_.stop(), 5s);
  EXPECT_TRUE(tank_.handle().has_finished());
}

TEST_F(TankSimulationTest, RegistersItsEndpointsAndTopicTypes) {
  // Registrations travel through the broker to worker threads, so they appear some time after the
  // tank is online and have to be polled for.
  ASSERT_TRUE(eventually([&] {
    return broker_.registered_type("/korvane/tank/pose") && broker_.registered_type("/korvane/tank/cmd_vel");
  }));
  EXPECT_EQ(broker_.registered_type("/korvane/tank/pose"), "geometry_msgs.msg.v1.Pose2D");
  EXPECT_EQ(broker_.registered_type("/korvane/tank/cmd_vel"), "geometry_msgs.msg.v1.Twist");
  // Entries are logged under the service that received them, so an unregistration of the same
  // endpoint would not match here.
  const std::string reg = "/korvane/topology/register";
  EXPECT_TRUE(broker_.has_registration(reg, "publisher", "/korvane/tank/pose"));
  EXPECT_TRUE(broker_.has_registration(reg, "subscriber", "/korvane/tank/cmd_vel"));
  EXPECT_TRUE(broker_.has_registration(reg, "service_server", "/korvane/tank/reset"));
  EXPECT_TRUE(broker_.has_registration(reg, "action_server", kPoint));
  EXPECT_TRUE(broker_.has_registration(reg, "action_server", kMulti));
}

TEST(TankManagerOnABroker, TheFirstSessionStartsTheSimulationAndTheIdleStopEndsIt) {
  // Declared first so that it outlives the manager and the driver that connect to it. The manager
  // starts the simulation itself, so no RunningTank is used.
  TankBroker broker;
  TankManagerSettings settings;
  // Short enough for the idle stop to happen while the test is watching.
  settings.idle_grace = 100ms;
  auto manager = TankManager::create(broker.endpoints(), settings);
  const auto begun = std::chrono::steady_clock::now();
  auto session = manager->acquire();
  ASSERT_TRUE(session.has_value()) << session.error().to_string();
  // Ready once the first pose is out, well before the 2 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  TankDriver driver(broker);
  driver.wait_online();
  // Just after the last release the simulation still runs, as the grace period has only begun. The
  // next check polls until it has ended.
  EXPECT_EQ(manager->release(session->session_id), (TankStatus{0, true}));
  EXPECT_TRUE(eventually([&] { return manager->status() == TankStatus{0, false}; }));
  // The poses stop once the reaper has let the simulation wind down.
  EXPECT_TRUE(eventually([&] { return !driver.next_pose(500ms).has_value(); }));
}

}  // namespace
}  // namespace korvane::tank::test
