/*
 * Runs the tank's node: handlers turn decoded messages into calls on one shared SimState, and a
 * loop ticks that state and publishes the resulting pose. Navigation handlers drive the tank on an
 * executor thread and return their feedback and result together as a batch, while the loop keeps
 * publishing the pose they move. The first pose published raises the ready flag. Teardown depends
 * on order: the state is closed before the node and the executor go, so that a running navigation
 * gives up its thread. The thread body turns errors and exceptions into one reported line.
 */
#include "tank/simulation.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "generated/codec.hpp"
#include "geometry_msgs/msg/v1/geometry.pb.h"
#include "korvane_interfaces/action/v1/navigation.pb.h"
#include "korvane_interfaces/srv/v1/reset.pb.h"
#include "runtime/executor.hpp"
#include "runtime/node.hpp"
#include "runtime/topic_type_register.hpp"
#include "tank/navigation.hpp"
#include "tank/sim_state.hpp"
#include "zmq_helpers/context.hpp"

namespace korvane::tank {
namespace {

using Clock = std::chrono::steady_clock;
using Entries = std::vector<std::pair<std::string, std::string>>;
using errors::BusError;
using korvane_interfaces::action::v1::MultiWaypointNavigationFeedback;
using korvane_interfaces::action::v1::MultiWaypointNavigationGoal;
using korvane_interfaces::action::v1::MultiWaypointNavigationResult;
using korvane_interfaces::action::v1::PointNavigationFeedback;
using korvane_interfaces::action::v1::PointNavigationGoal;
using korvane_interfaces::action::v1::PointNavigationResult;

// Written whatever the log level; a closed standard error is no reason to
// stop, so the result is ignored.
void print_line(const std::string& line) {
  // The newline joins the text first so that the line goes out in a single write.
  const std::string text = line + "\n";
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

Pose from_message(const geometry_msgs::msg::v1::Pose2D& message) {
  return Pose{message.x(), message.y(), message.theta()};
}

void to_message(const Pose& pose, geometry_msgs::msg::v1::Pose2D& message) {
  message.set_x(pose.x);
  message.set_y(pose.y);
  message.set_theta(pose.theta);
}

// --- Handlers ------------------------------------------------------------------

void on_command(SimState& state, std::string_view payload) {
  auto twist = generated::decode<geometry_msgs::msg::v1::Twist>(payload);
  if (!twist) {
    KORVANE_WARN(kLogTarget, "typed subscription decode failed on {}: {}", kCommandTopic, twist.error().chain());
    return;
  }
  // Only forward speed and turn rate are used. A part missing from the message counts as 0, so an
  // empty Twist is a valid command to stop.
  const double linear = twist->has_linear() ? twist->linear().x() : 0.0;
  const double angular = twist->has_angular() ? twist->angular().z() : 0.0;
  if (!state.apply_command(linear, angular, Clock::now())) {
    KORVANE_WARN(kLogTarget, "tank: velocity command ignored: linear {} and angular {} must be finite", linear,
                 angular);
  }
}

std::string on_reset(SimState& state, std::string_view request) {
  // A request that does not decode gets an empty reply and leaves the tank as it was.
  if (auto decoded = generated::decode<korvane_interfaces::srv::v1::ResetRequest>(request); !decoded) {
    KORVANE_WARN(kLogTarget, "typed service decode failed: {}", decoded.error().chain());
    return {};
  }
  // This also moves the generation on, so a navigation running on another thread ends at its next
  // step.
  state.reset(Clock::now());
  korvane_interfaces::srv::v1::ResetResponse response;
  response.set_success(true);
  return generated::encode(response);
}

template <class Result>
std::string result_body(bool success, const std::string& message) {
  Result result;
  result.set_success(success);
  result.set_msg(message);
  return generated::encode(result);
}

// Builds the batch after the navigation has ended: one FEEDBACK entry for each sample in the order
// taken, then the RESULT last. Three samples give four entries, which is what the reserve counts.
template <class Feedback, class Result>
Entries answer(const NavigationOutcome& outcome) {
  Entries entries;
  entries.reserve(outcome.feedback.size() + 1);
  for (const NavigationSample& sample : outcome.feedback) {
    Feedback feedback;
    to_message(sample.pose, *feedback.mutable_current_pose());
    feedback.set_progress(sample.progress);
    entries.emplace_back("FEEDBACK", generated::encode(feedback));
  }
  entries.emplace_back("RESULT", result_body<Result>(outcome.success, outcome.message));
  return entries;
}

template <class Goal>
std::optional<Goal> decode_goal(std::string_view body) {
  auto goal = generated::decode<Goal>(body);
  if (!goal) {
    KORVANE_WARN(kLogTarget, "typed action goal decode failed: {}", goal.error().chain());
    return std::nullopt;
  }
  return std::move(*goal);
}

// The result body is empty here, unlike a refused goal, whose body is an encoded result with a
// message. The tank is not touched, so a navigation under way goes on.
Entries undecodable_goal() { return {{"RESULT", std::string()}}; }

Entries on_point_navigation(SimState& state, std::string_view body) {
  const auto goal = decode_goal<PointNavigationGoal>(body);
  if (!goal) return undecodable_goal();
  if (!goal->has_pose()) {
    // A goal that decodes but has no pose still takes the tank over: it ends a running navigation
    // and stops the tank, then answers with success false.
    state.abort_navigation();
    return answer<PointNavigationFeedback, PointNavigationResult>({"missing pose", false, {}});
  }
  // The span passed on points at this local, which is fine because navigate_waypoints works on the
  // calling thread and is done before the return.
  const Pose target = from_message(goal->pose());
  return answer<PointNavigationFeedback, PointNavigationResult>(navigate_waypoints(state, {&target, 1}));
}

Entries on_multi_waypoint_navigation(SimState& state, std::string_view body) {
  const auto goal = decode_goal<MultiWaypointNavigationGoal>(body);
  if (!goal) return undecodable_goal();
  // An empty list of poses serves as the cancel request: the running navigation ends, the tank
  // stops, and this goal itself is answered with success false.
  if (goal->poses().empty()) {
    state.abort_navigation();
    return answer<MultiWaypointNavigationFeedback, MultiWaypointNavigationResult>({"cancelled", false, {}});
  }
  std::vector<Pose> waypoints;
  waypoints.reserve(static_cast<std::size_t>(goal->poses_size()));
  for (const auto& pose : goal->poses()) waypoints.push_back(from_message(pose));
  return answer<MultiWaypointNavigationFeedback, MultiWaypointNavigationResult>(navigate_waypoints(state, waypoints));
}

// --- Set-up --------------------------------------------------------------------

runtime::NodeOptions node_options(const TankEndpoints& endpoints) {
  runtime::NodeOptions options = runtime::NodeOptions::empty_endpoints("localhost");
  options.message_xsub = endpoints.message_xsub;
  options.message_xpub = endpoints.message_xpub;
  options.service_frontend = endpoints.service_frontend;
  options.service_backend = endpoints.service_backend;
  options.action_backend = endpoints.action_backend;
  return options;
}

void register_topic_type(const runtime::Node& node, std::string_view topic, std::string_view type_name) {
  const runtime::NodeOptions& options = node.options();
  runtime::topic_type_register::register_topic_type(options.service_frontend, options.host, options.transport,
                                                    std::string(topic), std::string(type_name));
}

// Whatever way run_loop leaves, no navigation may keep the executor's
// threads (and so the loop's end) waiting.
struct CloseOnExit {
  // Shared with the handlers, each of which holds its own copy of the pointer, so the state
  // outlives this guard as long as a handler still exists.
  std::shared_ptr<SimState> state;
  ~CloseOnExit() { state->close(); }
};

void announce() {
  const std::string line =
      fmt::format("tank online — SUB {} → PUB {}; actions {}, {}; service {} (tick {}ms)", kCommandTopic, kPoseTopic,
                  kPointNavigation, kMultiWaypointNavigation, kResetService, kTickPeriod.count());
  print_line(line);
  KORVANE_INFO(kLogTarget, "{}", line);
}

void publish_pose(const runtime::TopicPublisherRaw& publisher, const Pose& pose, ReadyFlag& ready) {
  geometry_msgs::msg::v1::Pose2D message;
  to_message(pose, message);
  // After a failed publish the flag stays as it is, so waiters are not told of a pose that was not
  // sent; the next tick tries again.
  if (auto sent = publisher.publish(generated::encode(message)); !sent) {
    KORVANE_WARN(kLogTarget, "tank: publish {} failed: {}", kPoseTopic, sent.error().to_string());
    return;
  }
  ready.raise();
}

}  // namespace

std::expected<void, BusError> run_loop(const TankEndpoints& endpoints, const std::atomic<bool>& stop,
                                       ReadyFlag& ready) {
  // One context serves both the executor and the node. The declarations from here on also fix the
  // teardown, as locals are destroyed in reverse order.
  auto context = zmq_helpers::make_context();
  auto executor = runtime::MultiThreadedExecutor::with_context(context, kExecutorThreads);
  if (!executor) return std::unexpected(executor.error());
  auto node = runtime::Node::with_context_options(context, std::string(kNodeName), node_options(endpoints));
  if (!node) return std::unexpected(node.error());
  if (auto attached = node->attach_executor(*executor); !attached) return std::unexpected(attached.error());

  auto publisher = node->create_publisher_raw_with_hwm(std::string(kPoseTopic));
  if (!publisher) return std::unexpected(publisher.error());
  register_topic_type(*node, kPoseTopic, kPoseType);

  // Declared after the executor and the node, so it is destroyed before them. On an early return
  // or an exception the state is therefore closed first, and a navigation in progress loses
  // ownership before the executor is released.
  const CloseOnExit closer{std::make_shared<SimState>()};
  const std::shared_ptr<SimState>& state = closer.state;
  // Commands run in the node's default group, unlike the reset and the navigations, which share
  // the reentrant one.
  auto subscribed = node->create_subscription_raw_inner(
      std::string(kCommandTopic), std::nullopt,
      runtime::make_topic_callback([state](std::string_view payload) { on_command(*state, payload); }),
      node->default_group());
  if (!subscribed) return std::unexpected(subscribed.error());
  register_topic_type(*node, kCommandTopic, kCommandType);

  // A reset or a new goal must run while a navigation holds a thread.
  const runtime::CallbackGroup reentrant(runtime::CallbackGroupType::Reentrant);
  auto reset = node->create_service_raw_inner(
      std::string(kResetService),
      runtime::make_service_handler([state](std::string_view request) { return on_reset(*state, request); }),
      reentrant);
  if (!reset) return std::unexpected(reset.error());
  auto point = node->create_action_server_raw_inner(
      std::string(kPointNavigation),
      runtime::make_batch_action_handler([state](std::string_view goal) { return on_point_navigation(*state, goal); }),
      reentrant);
  if (!point) return std::unexpected(point.error());
  auto multi = node->create_action_server_raw_inner(std::string(kMultiWaypointNavigation),
                                                    runtime::make_batch_action_handler([state](std::string_view goal) {
                                                      return on_multi_waypoint_navigation(*state, goal);
                                                    }),
                                                    reentrant);
  if (!multi) return std::unexpected(multi.error());
  announce();

  // Starting from now puts the first tick, and so the first pose, at least 50 ms after set-up.
  auto last = Clock::now();
  // Relaxed order is enough, since the loop reads no other data that the flag would have to make
  // visible. The flag is looked at once per poll.
  while (!stop.load(std::memory_order_relaxed)) {
    if (auto polled = executor->spin_once(kPollBetweenTicks); !polled) return std::unexpected(polled.error());
    const auto now = Clock::now();
    // Not due yet, so poll again: with slices of 5 ms a tick comes at the first poll that ends 50
    // ms or more after the last one.
    if (now - last < kTickPeriod) continue;
    // The measured time is passed, not the nominal period; 53 ms gives 0.053, which tick then caps
    // at 0.05.
    const double dt = std::chrono::duration<double>(now - last).count();
    publish_pose(*publisher, state->tick(dt, now), ready);
    // The next period counts from this tick and not from when it was due, so lost time is not made
    // up by a burst: a tick at 53 ms puts the next at 103 ms or later.
    last = now;
  }
  // Must come before the shutdown, whereas the guard would act only after it. The guard closes the
  // state a second time on return, which merely advances the generation and sets the same values
  // again.
  state->close();
  (void)node->shutdown();
  KORVANE_INFO(kLogTarget, "tank stopped");
  return {};
}

void run_thread(const TankEndpoints& endpoints, const std::atomic<bool>& stop, ReadyFlag& ready) {
  common::set_current_thread_name("korvane-tank");
  std::string failure;
  // An exception leaving the thread's function would terminate the process, so both handlers turn
  // it into text that is reported like an ordinary error.
  try {
    if (auto ended = run_loop(endpoints, stop, ready); !ended) failure = ended.error().to_string();
  } catch (const std::exception& e) {
    failure = fmt::format("tank thread panicked: {}", e.what());
  } catch (...) {
    failure = "tank thread panicked: unknown exception";
  }
  // No text means that the loop ended because stop was raised, which run_loop has already logged.
  if (failure.empty()) return;
  print_line(fmt::format("tank exited: {}", failure));
  KORVANE_ERROR(kLogTarget, "tank exited: {}", failure);
}

}  // namespace korvane::tank
