/*
 * Starts a real broker inside the test process, answers the tank's registrations in place of a
 * control plane, and drives the tank through ordinary bus clients. The broker must be up first,
 * because RunningTank and TankDriver connect to the addresses it reports. Registrations arrive on
 * worker threads and go into a log guarded by a mutex, from which the test thread takes copies.
 * Poses and action messages are read from queues in order of arrival: a pose that has been read is
 * gone, while messages of another goal are put aside until that goal is waited for.
 */
#include "tank_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "broker/handle/addresses.hpp"
#include "generated/codec.hpp"
#include "korvane_interfaces/msg/v1/control_plane.pb.h"
#include "runtime/control_plane.hpp"

namespace korvane::tank::test {
namespace {

namespace cp = runtime::control_plane;

// Also reads unregister bodies, so the service set here is only a start value that the worker's
// handler overwrites. A body that does not parse still yields an entry, with the other fields
// empty.
Registration topology_entry(std::string_view body) {
  Registration entry{std::string(cp::kTopologyRegisterService), "", "", "", ""};
  korvane_interfaces::msg::v1::TopologyRegister msg;
  if (msg.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    entry.node_name = msg.node_name();
    entry.kind = msg.kind();
    entry.topic = msg.topic();
  }
  return entry;
}

// Leaves node_name and kind empty, so has_registration, which requires the node name "tank", does
// not match these entries. They are looked up through registered_type.
Registration topic_type_entry(std::string_view body) {
  Registration entry{std::string(cp::kTopicTypeRegisterService), "", "", "", ""};
  korvane_interfaces::msg::v1::TopicTypeRegister msg;
  if (msg.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    entry.topic = msg.topic();
    entry.type_name = msg.type_name();
  }
  return entry;
}

}  // namespace

// --- TankBroker --------------------------------------------------------------------

TankBroker::TankBroker() {
  testing::internal::CaptureStdout();  // the ready banner
  auto started = broker::handle::KorvaneBroker::start_with_context(context_, korvane::test::loopback_broker_config());
  (void)testing::internal::GetCapturedStdout();
  if (!started) {
    // A constructor cannot use the ASSERT macros, which return a value of type void, so the
    // failure is recorded and the constructor left by hand. broker_ then stays empty, which the
    // destructor checks for.
    ADD_FAILURE() << "broker start: " << started.error().chain();
    return;
  }
  broker_.emplace(std::move(*started));
  const std::string backend = broker::handle::bind_to_connect(broker_->service_backend());
  // Runs one worker thread for each service. The handler owns a copy of the service name and a
  // share of the log, so it depends on neither the caller's string_view nor this object's
  // lifetime. The backend address is captured by reference only because serve is not used beyond
  // this constructor.
  const auto serve = [this, &backend](std::string_view service, Registration (*read)(std::string_view)) {
    workers_.push_back(service_bus::WorkerThread::spawn_service(
        std::string(service), backend, [log = log_, read, service = std::string(service)](std::string_view body) {
          Registration entry = read(body);
          entry.service = service;
          // Taken after the body has been parsed, so the lock covers no more than the append.
          // registrations() takes the same mutex from the test thread.
          std::lock_guard lock(log->mu);
          log->entries.push_back(std::move(entry));
          return std::string();
        }));
  };
  serve(cp::kTopologyRegisterService, topology_entry);
  serve(cp::kTopologyUnregisterService, topology_entry);
  serve(cp::kTopicTypeRegisterService, topic_type_entry);
  auto probe = service_bus::ServiceClient::with_context_hwm(
      context_, broker::handle::bind_to_connect(broker_->service_frontend()), 4, 4);
  if (!probe) {
    ADD_FAILURE() << "probe client: " << probe.error().to_string();
    return;
  }
  for (std::string_view service :
       {cp::kTopologyRegisterService, cp::kTopologyUnregisterService, cp::kTopicTypeRegisterService}) {
    // A worker just spawned may not be connected yet. Calls with a 200 ms limit are repeated until
    // one is answered; without this, early registrations of the tank could find no worker.
    EXPECT_TRUE(eventually([&] { return probe->call(service, "", std::nullopt, 200ms).has_value(); }));
  }
  // The handlers logged the probe calls as well, as entries with empty fields. Clearing them
  // leaves the log to what the tests cause.
  std::lock_guard lock(log_->mu);
  log_->entries.clear();
}

TankBroker::~TankBroker() {
  // The workers are stopped while the broker they are connected to is still running. stop() is
  // called on an rvalue, so the worker must not be used afterwards.
  for (auto& worker : workers_) std::move(worker).stop();
  if (broker_) {
    EXPECT_TRUE(broker_->stop().has_value());
  }
}

// Needs a broker that has started. The action frontend is not among these addresses; TankDriver
// asks the broker for it directly.
TankEndpoints TankBroker::endpoints() const {
  using broker::handle::bind_to_connect;
  return TankEndpoints{bind_to_connect(broker_->message_xsub()), bind_to_connect(broker_->message_xpub()),
                       bind_to_connect(broker_->service_frontend()), bind_to_connect(broker_->service_backend()),
                       bind_to_connect(broker_->action_backend())};
}

// Returns a copy made under the lock, so callers can loop over it while the workers go on adding
// entries.
std::vector<Registration> TankBroker::registrations() const {
  std::lock_guard lock(log_->mu);
  return log_->entries;
}

bool TankBroker::has_registration(const std::string& service, const std::string& kind,
                                  const std::string& topic) const {
  for (const Registration& entry : registrations()) {
    if (entry.service == service && entry.kind == kind && entry.topic == topic && entry.node_name == "tank") {
      return true;
    }
  }
  return false;
}

// The first entry for the topic wins, so a later registration with another type would not show
// here.
std::optional<std::string> TankBroker::registered_type(const std::string& topic) const {
  for (const Registration& entry : registrations()) {
    if (entry.service == cp::kTopicTypeRegisterService && entry.topic == topic) return entry.type_name;
  }
  return std::nullopt;
}

// --- RunningTank -------------------------------------------------------------------

RunningTank::RunningTank(const TankEndpoints& endpoints) {
  auto started = TankHandle::start(endpoints);
  if (!started) {
    ADD_FAILURE() << "tank start: " << started.error();
    return;
  }
  handle_ = std::move(*started);
}

RunningTank::~RunningTank() { (void)stop(); }

// The request has to come before the join, which would otherwise wait for a simulation that was
// never told to end. The destructor calls this too, so it runs twice when a test stops the tank
// itself.
std::chrono::steady_clock::duration RunningTank::stop() {
  const auto begun = std::chrono::steady_clock::now();
  handle_.request_stop();
  handle_.join();
  return std::chrono::steady_clock::now() - begun;
}

// --- TankDriver --------------------------------------------------------------------

TankDriver::TankDriver(const TankBroker& broker) {
  const TankEndpoints endpoints = broker.endpoints();
  // This context is not the broker's, so the driver gets at the broker from outside, as another
  // program would. With one pose every 50 ms, a queue of 1000 holds about 50 s of them while a
  // test is busy elsewhere.
  auto poses = message_bus::Subscriber::with_context_hwm(context_, endpoints.message_xpub, 1000, 1000);
  EXPECT_TRUE(poses.has_value());
  poses_.emplace(std::move(*poses));
  EXPECT_TRUE(poses_->subscribe("/korvane/tank/pose").has_value());
  auto publisher = message_bus::Publisher::with_zmq_hwm(context_, endpoints.message_xsub, 1000, 1000);
  EXPECT_TRUE(publisher.has_value());
  publisher_.emplace(std::move(*publisher));
  auto services = service_bus::ServiceClient::with_context_hwm(context_, endpoints.service_frontend, 4, 4);
  EXPECT_TRUE(services.has_value());
  services_.emplace(std::move(*services));
  auto actions = action_bus::ActionClient::with_context_hwm(
      context_, broker::handle::bind_to_connect(broker.broker().action_frontend()), 100,
      100);
  EXPECT_TRUE(actions.has_value());
  actions_ = std::move(*actions);
}

std::optional<geometry_msgs::msg::v1::Pose2D> TankDriver::next_pose(std::chrono::milliseconds timeout) {
  auto message = poses_->receive(timeout);
  // No pose in time and a pose that does not decode both give nullopt, but only the second fails
  // the test.
  if (!message) return std::nullopt;
  auto pose = generated::decode<geometry_msgs::msg::v1::Pose2D>(message->payload);
  EXPECT_TRUE(pose.has_value());
  if (!pose) return std::nullopt;
  return *pose;
}

// Takes poses in order and drops those that do not match, so a later call cannot see them again.
// The deadline is checked between poses, and next_pose may wait 5 s by itself, so the call can
// overrun its time-out by that much.
std::optional<geometry_msgs::msg::v1::Pose2D> TankDriver::pose_where(
    const std::function<bool(const geometry_msgs::msg::v1::Pose2D&)>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto pose = next_pose();
    if (pose && condition(*pose)) return pose;
  }
  return std::nullopt;
}

// The first pose read has no predecessor and cannot match. With x at 6.00, 6.05 and 6.05 and the
// rest unchanged, the third pose is returned.
std::optional<geometry_msgs::msg::v1::Pose2D> TankDriver::standstill() {
  std::optional<geometry_msgs::msg::v1::Pose2D> previous;
  return pose_where([&previous](const geometry_msgs::msg::v1::Pose2D& pose) {
    const bool same = previous && previous->x() == pose.x() && previous->y() == pose.y() &&
                      previous->theta() == pose.theta();
    previous = pose;
    return same;
  });
}

void TankDriver::wait_online() {
  ASSERT_TRUE(next_pose(20s).has_value()) << "the tank published no pose";
  // A time-out of zero takes only what is already queued, so the loop ends as soon as the queue is
  // empty instead of waiting for the next tick.
  while (poses_->receive(std::chrono::nanoseconds(0)).has_value()) {
  }
}

void TankDriver::command(double linear_x, double angular_z) {
  geometry_msgs::msg::v1::Twist twist;
  twist.mutable_linear()->set_x(linear_x);
  twist.mutable_angular()->set_z(angular_z);
  publish_raw("/korvane/tank/cmd_vel", generated::encode(twist));
}

void TankDriver::publish_raw(const std::string& topic, const std::string& payload) {
  EXPECT_TRUE(publisher_->publish(topic, payload).has_value());
}

std::string TankDriver::call_reset(const std::string& request) {
  auto reply = services_->call("/korvane/tank/reset", request, std::nullopt, 10s);
  // gtest evaluates the streamed text only when the check fails, so error() is not called on a
  // good reply.
  EXPECT_TRUE(reply.has_value()) << reply.error().to_string();
  return reply ? *reply : std::string();
}

std::string TankDriver::send_goal(const std::string& action, const std::string& body) {
  auto id = actions_->submit_goal(action, body);
  EXPECT_TRUE(id.has_value());
  return id ? *id : std::string();
}

// One client receives the messages of all goals, so they are sorted by goal id here. Messages kept
// from earlier waits are taken first, which preserves the order of arrival. If a RESULT is among
// them, nothing more is received.
TankDriver::GoalAnswer TankDriver::wait_goal(const std::string& goal_id, std::chrono::milliseconds timeout) {
  GoalAnswer answer;
  const auto take = [&](const action_bus::ActionMessage& message) {
    if (message.kind == action_bus::ActionKind::Feedback) answer.feedback.push_back(message.body);
    if (message.kind == action_bus::ActionKind::Result) answer.result = message.body;
  };
  std::vector<action_bus::ActionMessage> others;
  for (const auto& message : early_) {
    if (message.goal_id == goal_id) {
      take(message);
    } else {
      others.push_back(message);
    }
  }
  // What was taken for this goal is removed, so it is handed out only once.
  early_ = std::move(others);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!answer.result && std::chrono::steady_clock::now() < deadline) {
    // Waits in slices of 100 ms so that the deadline is checked even when nothing arrives.
    auto message = actions_->recv_message(100ms);
    if (!message) continue;
    if (message->goal_id == goal_id) {
      take(*message);
    } else {
      // Kept for a later wait_goal. An aborted goal, for example, may get its RESULT while the
      // goal that replaced it is being awaited.
      early_.push_back(std::move(*message));
    }
  }
  EXPECT_TRUE(answer.result.has_value()) << "no RESULT for goal " << goal_id;
  return answer;
}

}  // namespace korvane::tank::test
