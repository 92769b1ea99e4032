// The tank's session endpoints under "/api/v1/tank", as plain functions from
// a request to its status and JSON body; the console's router mounts them.
//
//   GET    /api/v1/tank                        tank_status
//   POST   /api/v1/tank/session                tank_session (blocks up to the
//                                              ready wait), or its two steps
//                                              start_tank_session and
//                                              finish_tank_session around a
//                                              wait of the caller's own
//   POST   /api/v1/tank/session/{id}/heartbeat tank_heartbeat
//   DELETE /api/v1/tank/session/{id}           tank_release
//
// None of them waits for a simulation thread: the manager joins stopped
// simulations on its own thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tank/manager.hpp"

namespace korvane::tank {

inline constexpr std::string_view kJsonContentType = "application/json";

// What the endpoints use of the console: the manager, the tank switch and
// the console's event log.
struct TankRouteContext {
  using Emit = std::function<void(std::string_view level, std::string_view source, std::string message)>;

  std::shared_ptr<TankManager> manager;
  bool tank_enabled = true;
  Emit emit;
};

struct JsonReply {
  unsigned status = 200;
  std::string body;  // of content type kJsonContentType

  bool operator==(const JsonReply&) const = default;
};

JsonReply tank_status(const TankRouteContext& context);
JsonReply tank_session(const TankRouteContext& context);
// The reply at once (the tank is off, or the acquisition failed), or the
// acquisition to wait for; its reply is finish_tank_session's once the
// simulation is ready or the wait is over.
std::expected<TankAcquisition, JsonReply> start_tank_session(const TankRouteContext& context);
JsonReply finish_tank_session(const TankRouteContext& context, const TankAcquisition& acquisition);
JsonReply tank_heartbeat(const TankRouteContext& context, std::string_view session_id);
JsonReply tank_release(const TankRouteContext& context, std::string_view session_id);

}  // namespace korvane::tank
