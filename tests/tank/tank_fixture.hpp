// What the tank tests run against: a whole broker (console off) on loopback
// ephemeral ports with a scripted control plane that records the endpoint
// and topic-type registrations, and bus clients that speak to the tank the
// way any program would.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "action_bus/client.hpp"
#include "broker/handle/broker.hpp"
#include "geometry_msgs/msg/v1/geometry.pb.h"
#include "message_bus/publisher.hpp"
#include "message_bus/subscriber.hpp"
#include "service_bus/client.hpp"
#include "service_bus/worker_thread.hpp"
#include "support/loopback_broker.hpp"
#include "tank/endpoints.hpp"
#include "tank/tank_handle.hpp"

namespace korvane::tank::test {

using namespace std::chrono_literals;

using korvane::test::eventually;

// One registration the scripted control plane received.
struct Registration {
  std::string service;
  std::string node_name;  // topology registrations
  std::string kind;
  std::string topic;      // the endpoint's topic, or the typed topic
  std::string type_name;  // topic-type registrations
};

class TankBroker {
 public:
  TankBroker();
  ~TankBroker();

  TankEndpoints endpoints() const;
  std::vector<Registration> registrations() const;
  bool has_registration(const std::string& service, const std::string& kind, const std::string& topic) const;
  std::optional<std::string> registered_type(const std::string& topic) const;

  const std::shared_ptr<zmq::context_t>& context() const { return context_; }
  const broker::handle::KorvaneBroker& broker() const { return *broker_; }

 private:
  struct Log {
    mutable std::mutex mu;
    std::vector<Registration> entries;
  };

  std::shared_ptr<zmq::context_t> context_ = std::make_shared<zmq::context_t>();
  std::optional<broker::handle::KorvaneBroker> broker_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::vector<service_bus::WorkerThread> workers_;
};

// A simulation started on the broker, stopped and joined at the end.
class RunningTank {
 public:
  explicit RunningTank(const TankEndpoints& endpoints);
  ~RunningTank();

  // Stops and joins; returns how long that took.
  std::chrono::steady_clock::duration stop();
  TankHandle& handle() { return handle_; }

 private:
  TankHandle handle_;
};

// A program driving the tank over the bus.
class TankDriver {
 public:
  explicit TankDriver(const TankBroker& broker);

  // The next pose published, none within the time-out.
  std::optional<geometry_msgs::msg::v1::Pose2D> next_pose(std::chrono::milliseconds timeout = 5s);
  // The first pose for which `condition` holds, none within the time-out.
  std::optional<geometry_msgs::msg::v1::Pose2D> pose_where(
      const std::function<bool(const geometry_msgs::msg::v1::Pose2D&)>& condition,
      std::chrono::milliseconds timeout = 20s);
  // The first of two equal poses in a row.
  std::optional<geometry_msgs::msg::v1::Pose2D> standstill();
  // Waits for the first pose, then forgets the poses queued so far.
  void wait_online();

  void command(double linear_x, double angular_z);
  void publish_raw(const std::string& topic, const std::string& payload);
  std::string call_reset(const std::string& request = "");

  // Sends a goal; returns its id.
  std::string send_goal(const std::string& action, const std::string& body);
  // FEEDBACK bodies in order, then the RESULT body; fails the test when no
  // RESULT comes within the time-out.
  struct GoalAnswer {
    std::vector<std::string> feedback;
    std::optional<std::string> result;
  };
  GoalAnswer wait_goal(const std::string& goal_id, std::chrono::milliseconds timeout = 60s);

 private:
  std::shared_ptr<zmq::context_t> context_ = std::make_shared<zmq::context_t>();
  std::optional<message_bus::Subscriber> poses_;
  std::optional<message_bus::Publisher> publisher_;
  std::optional<service_bus::ServiceClient> services_;
  std::unique_ptr<action_bus::ActionClient> actions_;
  std::vector<action_bus::ActionMessage> early_;  // messages of other goals
};

}  // namespace korvane::tank::test
