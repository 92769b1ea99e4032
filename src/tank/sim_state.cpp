/*
 * Holds the tank's pose and velocities and advances them by one tick at a time. Velocity commands
 * set the motion that ticks integrate, while a navigation switches both off and moves the pose
 * itself. Changes of owner go through the generation counter under the one mutex.
 */
#include "tank/sim_state.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvane::tank {

double clamp_to_arena(double value) { return std::clamp(value, kArenaMin, kArenaMax); }

double wrap_angle(double angle) {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  const double r = std::fmod(angle, kTwoPi);
  // fmod leaves a value within one turn, so one correction is enough: 4.0 becomes 4.0 - 6.283 =
  // -2.283.
  if (r > std::numbers::pi) return r - kTwoPi;
  if (r < -std::numbers::pi) return r + kTwoPi;
  return r;
}

bool SimState::apply_command(double linear, double angular, Clock::time_point now) {
  if (!std::isfinite(linear) || !std::isfinite(angular)) return false;
  std::lock_guard lock(mu_);
  if (navigating_) return true;
  linear_ = linear;
  angular_ = angular;
  last_command_at_ = now;
  return true;
}

Pose SimState::tick(double dt_seconds, Clock::time_point now) {
  // A late tick does not make the tank jump: 0.2 s counts as 0.05 s, so at linear 1.0 it moves
  // 0.05.
  const double dt = std::min(dt_seconds, kIntegrationCapSeconds);
  std::lock_guard lock(mu_);
  if (navigating_) return pose_;
  if (now - last_command_at_ > kCommandTimeout) {
    linear_ = 0.0;
    angular_ = 0.0;
  }
  // Wrapped only when it turns, so that a heading a navigation set exactly
  // stays as it was while the tank stands.
  if (angular_ != 0.0) pose_.theta = wrap_angle(pose_.theta + dt * angular_);
  pose_.x = clamp_to_arena(pose_.x + dt * (linear_ * std::cos(pose_.theta)));
  pose_.y = clamp_to_arena(pose_.y + dt * (linear_ * std::sin(pose_.theta)));
  return pose_;
}

void SimState::reset(Clock::time_point now) {
  std::lock_guard lock(mu_);
  pose_ = Pose{};
  linear_ = 0.0;
  angular_ = 0.0;
  // The new number makes owned_by_locked fail for a running navigation.
  ++generation_;
  navigating_ = false;
  last_command_at_ = now;
}

void SimState::abort_navigation() {
  std::lock_guard lock(mu_);
  abort_locked();
}

void SimState::close() {
  std::lock_guard lock(mu_);
  abort_locked();
  closed_ = true;
}

// The caller must hold mu_, which is not recursive.
void SimState::abort_locked() {
  ++generation_;
  linear_ = 0.0;
  angular_ = 0.0;
  navigating_ = false;
}

Pose SimState::pose() const {
  std::lock_guard lock(mu_);
  return pose_;
}

double SimState::linear() const {
  std::lock_guard lock(mu_);
  return linear_;
}

double SimState::angular() const {
  std::lock_guard lock(mu_);
  return angular_;
}

bool SimState::navigating() const {
  std::lock_guard lock(mu_);
  return navigating_;
}

bool SimState::begin_navigation(std::uint64_t& generation) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  linear_ = 0.0;
  angular_ = 0.0;
  generation = ++generation_;
  navigating_ = true;
  return true;
}

void SimState::end_navigation(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  // A navigation started as generation 3 and overtaken by generation 4 must not clear its
  // successor's flag.
  if (generation_ != generation) return;
  navigating_ = false;
  linear_ = 0.0;
  angular_ = 0.0;
}

}  // namespace korvane::tank
