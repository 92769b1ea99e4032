// Navigation of the demo tank through a list of waypoints, one small turn or
// drive step every 50 ms, on the calling thread. The caller's handler sends
// the samples as feedback and the outcome as the goal's result.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "tank/sim_state.hpp"

namespace korvane::tank {

inline constexpr std::chrono::milliseconds kNavigationStep{50};
inline constexpr double kArrivalTolerance = 0.08;
inline constexpr double kHeadingTolerance = 0.08;
inline constexpr double kTurnStep = 0.11;
inline constexpr double kDriveStep = 0.075;
inline constexpr double kShortestSegment = 0.001;
inline constexpr float kApproachShare = 0.85F;
inline constexpr float kFinalTurnShare = 0.15F;
inline constexpr int kFeedbackEvery = 4;

inline constexpr const char* kAborted = "aborted";

struct NavigationSample {
  Pose pose;
  float progress = 0.0F;
};

struct NavigationOutcome {
  std::string message;
  bool success = false;
  std::vector<NavigationSample> feedback;
};

// Drives through `waypoints` in order: each target point is clamped into the
// arena; only the last waypoint's heading is used, exactly as given. Ends
// "aborted" (with the samples taken so far) as soon as another navigation,
// a reset, an abort or the simulation's end takes the tank over. Waypoints
// that are not finite are refused before the tank is touched.
NavigationOutcome navigate_waypoints(SimState& state, std::span<const Pose> waypoints,
                                     std::chrono::milliseconds step_period = kNavigationStep);

}  // namespace korvane::tank
