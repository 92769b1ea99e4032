// SimState: the demo tank's pose and commanded motion, shared by the
// simulation loop and every handler behind one mutex. The operations below
// take the lock for one update each and never sleep or publish under it.
//
// Navigation ownership goes by `generation`: a navigation acts only while the
// generation is the one it set, so a new goal, a reset or an abort takes the
// tank over at the running navigation's next step.
//
// Every value stored is finite: commands and targets that are not are
// refused by their handlers, positions are clamped to the arena and the
// heading is wrapped into [-pi, pi] by the velocity integration.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace korvane::tank {

inline constexpr double kArenaMin = 0.0;
inline constexpr double kArenaMax = 11.0;
inline constexpr double kStartX = 5.5;
inline constexpr double kStartY = 5.5;
inline constexpr std::chrono::milliseconds kTickPeriod{50};
inline constexpr std::chrono::milliseconds kPollBetweenTicks{5};
inline constexpr double kIntegrationCapSeconds = 0.05;
inline constexpr std::chrono::milliseconds kCommandTimeout{100};

struct Pose {
  double x = kStartX;
  double y = kStartY;
  double theta = 0.0;
};

class SimState {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SimState(Clock::time_point now = Clock::now()) : last_command_at_(now) {}

  // One velocity command; ignored while a navigation owns the tank (its time
  // included). Returns false, changing nothing, when either value is not
  // finite.
  bool apply_command(double linear, double angular, Clock::time_point now);

  // One tick of `dt_seconds` (capped at 0.05): outside a navigation, stale
  // commands (older than 100 ms) are zeroed, the heading integrates and the
  // position follows it, clamped to the arena. Returns the pose to publish.
  Pose tick(double dt_seconds, Clock::time_point now);

  // Back to the start pose at rest; any navigation ends at its next step.
  void reset(Clock::time_point now);
  // Ends any navigation and stops the tank where it stands.
  void abort_navigation();
  // The simulation is going away: like abort_navigation, and no navigation
  // may start or go on from now.
  void close();

  Pose pose() const;
  double linear() const;
  double angular() const;
  bool navigating() const;

  // --- For navigate_waypoints (navigation.cpp) -----------------------------

  // Zeroes the velocities, takes a new generation and marks the tank as
  // navigating; none once the state is closed.
  bool begin_navigation(std::uint64_t& generation);
  // The state's lock and fields, for one navigation step at a time.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }
  bool owned_by_locked(std::uint64_t generation) const { return !closed_ && generation_ == generation; }
  Pose& pose_locked() { return pose_; }
  // Clears `navigating` and the velocities when `generation` still owns the
  // tank; a navigation that was taken over leaves the state to its successor.
  void end_navigation(std::uint64_t generation);

 private:
  void abort_locked();

  mutable std::mutex mu_;
  Clock::time_point last_command_at_;
  Pose pose_;
  double linear_ = 0.0;
  double angular_ = 0.0;
  std::uint64_t generation_ = 0;
  bool navigating_ = false;
  bool closed_ = false;
};

// Into [kArenaMin, kArenaMax].
double clamp_to_arena(double value);
// The remainder of angle / 2pi with the angle's sign, then into [-pi, pi].
double wrap_angle(double angle);

}  // namespace korvane::tank
