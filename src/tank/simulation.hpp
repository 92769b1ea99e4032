// The demo tank's simulation: a node named "tank" on a ZeroMQ context of its
// own, with a multi-threaded executor of four threads, connected to the
// broker's endpoints. It publishes its pose every 50 ms, follows velocity
// commands, answers a reset service and runs the two navigation actions.
//
// run_loop polls the executor in 5 ms slices and ticks every 50 ms until
// `stop` is raised. On the way out it takes every navigation's ownership
// away first, so that releasing the executor (which waits for its handler
// threads) never waits for a navigation to drive to its end.
#pragma once

#include <atomic>
#include <expected>
#include <string_view>

#include "errors/bus_error.hpp"
#include "tank/endpoints.hpp"
#include "tank/ready_flag.hpp"

namespace korvane::tank {

inline constexpr std::string_view kLogTarget = "korvane::tank";
inline constexpr std::string_view kNodeName = "tank";
inline constexpr std::string_view kPoseTopic = "/korvane/tank/pose";
inline constexpr std::string_view kCommandTopic = "/korvane/tank/cmd_vel";
inline constexpr std::string_view kResetService = "/korvane/tank/reset";
inline constexpr std::string_view kPointNavigation = "/korvane/tank/point_navigation";
inline constexpr std::string_view kMultiWaypointNavigation = "/korvane/tank/multi_waypoint_navigation";
inline constexpr std::string_view kPoseType = "geometry_msgs.msg.v1.Pose2D";
inline constexpr std::string_view kCommandType = "geometry_msgs.msg.v1.Twist";
inline constexpr std::size_t kExecutorThreads = 4;

// Builds the node and its endpoints, then ticks until `stop` is raised.
// A failing set-up step or poll ends it with that step's error.
std::expected<void, errors::BusError> run_loop(const TankEndpoints& endpoints, const std::atomic<bool>& stop,
                                               ReadyFlag& ready);

// The body of the "korvane-tank" thread: run_loop, with its error written to
// standard error as "tank exited: {}" and logged. Never throws.
void run_thread(const TankEndpoints& endpoints, const std::atomic<bool>& stop, ReadyFlag& ready);

}  // namespace korvane::tank
