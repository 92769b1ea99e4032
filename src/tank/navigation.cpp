/*
 * Drives the simulated tank through a list of waypoints in small timed steps, blocking the calling
 * thread until the last is reached or the tank is lost. navigate_waypoints() checks the list, gets
 * a generation number from SimState and makes one WaypointRun per waypoint. Each step takes the
 * state's lock, confirms that this generation still owns the tank and changes the pose; the sleep
 * between steps is outside the lock. Progress samples gather in the outcome and are returned
 * together at the end.
 */
#include "tank/navigation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <thread>

namespace korvane::tank {
namespace {

bool finite(const Pose& pose) {
  return std::isfinite(pose.x) && std::isfinite(pose.y) && std::isfinite(pose.theta);
}

void turn(Pose& pose, double error) {
  pose.theta += std::copysign(1.0, error) * std::min(std::abs(error), kTurnStep);
}

// Gives each waypoint an equal share: 0.5 of the second of four waypoints is (0.5 + 1) / 4 =
// 0.375. count must be above zero.
float overall_progress(float waypoint_progress, std::size_t index, float count) {
  return std::clamp((waypoint_progress + static_cast<float>(index)) / count, 0.0F, 1.0F);
}

// One waypoint of one navigation; run() returns false when the navigation
// lost the tank (or its position) on the way.
class WaypointRun {
 public:
  WaypointRun(SimState& state, std::uint64_t generation, const Pose& waypoint, bool last)
      : state_(state),
        generation_(generation),
        target_x_(clamp_to_arena(waypoint.x)),
        target_y_(clamp_to_arena(waypoint.y)),
        target_theta_(waypoint.theta),
        last_(last) {}

  bool run(std::size_t index, float count, std::chrono::milliseconds step_period,
           std::vector<NavigationSample>& samples) {
    if (!measure_segment()) return false;
    for (int step = 1;; ++step) {
      const auto moved = one_step();
      if (!moved) return false;
      if (done_) {
        samples.push_back({*moved, overall_progress(progress_, index, count)});
        return true;
      }
      if (step % kFeedbackEvery == 0) samples.push_back({*moved, overall_progress(progress_, index, count)});
      std::this_thread::sleep_for(step_period);
    }
  }

  bool position_lost() const { return position_lost_; }

 private:
  bool measure_segment() {
    auto lock = state_.lock();
    if (!state_.owned_by_locked(generation_)) return false;
    const Pose& start = state_.pose_locked();
    // The floor is for a tank that already stands on its target, whose distance of 0 would
    // otherwise be the divisor in approach().
    segment_ = std::max(std::hypot(target_x_ - start.x, target_y_ - start.y), kShortestSegment);
    return true;
  }

  // Moves by one step under the lock; the pose as stored afterwards, none
  // when the tank was taken over.
  std::optional<Pose> one_step() {
    auto lock = state_.lock();
    if (!state_.owned_by_locked(generation_)) return std::nullopt;
    Pose& pose = state_.pose_locked();
    const double d = std::hypot(target_x_ - pose.x, target_y_ - pose.y);
    // Has to come before the arrival test: a NaN distance fails d > kArrivalTolerance and would
    // pass for an arrival.
    if (!std::isfinite(d)) {
      position_lost_ = true;
      return std::nullopt;
    }
    if (d > kArrivalTolerance) {
      approach(pose, d);
    } else if (!last_) {
      // A waypoint before the last gives a place only: the tank snaps to it and keeps its heading,
      // and the waypoint's theta goes unused.
      pose.x = target_x_;
      pose.y = target_y_;
      progress_ = 1.0F;
      done_ = true;
    } else {
      final_turn(pose);
    }
    return pose;
  }

  // A step either turns or drives, so the tank faces the target before it moves. Progress is taken
  // from the distance before the step: with a segment of 4 and d = 1, f is 0.75. A tank farther
  // away than at the start gets 0 from the clamp.
  void approach(Pose& pose, double d) {
    const double bearing = std::atan2(target_y_ - pose.y, target_x_ - pose.x);
    const double f = std::clamp(1.0 - d / segment_, 0.0, 1.0);
    const double error = wrap_angle(bearing - pose.theta);
    if (std::abs(error) > kHeadingTolerance) {
      turn(pose, error);
    } else {
      // Capped at the remaining distance, so the step does not run past the target.
      const double s = std::min(d, kDriveStep);
      pose.x = clamp_to_arena(pose.x + s * std::cos(pose.theta));
      pose.y = clamp_to_arena(pose.y + s * std::sin(pose.theta));
    }
    progress_ = kApproachShare * static_cast<float>(f);
  }

  // Turns in place once the last waypoint is reached. With an error of pi/2 left, half of
  // kFinalTurnShare is added to the progress; within the tolerance the exact target pose is
  // stored, which removes the leftover error.
  void final_turn(Pose& pose) {
    const double error = wrap_angle(target_theta_ - pose.theta);
    if (std::abs(error) <= kHeadingTolerance) {
      pose = Pose{target_x_, target_y_, target_theta_};
      progress_ = 1.0F;
      done_ = true;
      return;
    }
    progress_ = kApproachShare +
                kFinalTurnShare * (1.0F - static_cast<float>(std::abs(error)) / std::numbers::pi_v<float>);
    turn(pose, error);
  }

  SimState& state_;
  std::uint64_t generation_;
  double target_x_;
  double target_y_;
  double target_theta_;
  bool last_;
  double segment_ = kShortestSegment;
  float progress_ = 0.0F;
  bool done_ = false;
  bool position_lost_ = false;
};

}  // namespace

NavigationOutcome navigate_waypoints(SimState& state, std::span<const Pose> waypoints,
                                     std::chrono::milliseconds step_period) {
  NavigationOutcome outcome;
  // The whole list is checked before begin_navigation(), so one bad waypoint rejects the request
  // before the tank has moved.
  for (std::size_t i = 0; i < waypoints.size(); ++i) {
    if (!finite(waypoints[i])) {
      outcome.message = fmt::format("invalid waypoint {}: x, y and theta must be finite numbers", i);
      return outcome;
    }
  }
  std::uint64_t generation = 0;
  if (waypoints.empty() || !state.begin_navigation(generation)) {
    outcome.message = kAborted;
    return outcome;
  }
  const auto count = static_cast<float>(waypoints.size());
  bool completed = true;
  for (std::size_t i = 0; i < waypoints.size() && completed; ++i) {
    WaypointRun run(state, generation, waypoints[i], i + 1 == waypoints.size());
    completed = run.run(i, count, step_period, outcome.feedback);
    if (run.position_lost()) outcome.message = "aborted: the tank's position is not a finite number";
  }
  state.end_navigation(generation);
  if (!completed) {
    // A lost position has already set its own message in the loop; an empty one means the tank was
    // taken over.
    if (outcome.message.empty()) outcome.message = kAborted;
    return outcome;
  }
  outcome.feedback.push_back({state.pose(), 1.0F});
  outcome.success = true;
  return outcome;
}

}  // namespace korvane::tank
