// The console's routes on the API port, in this order:
//
//   GET    /api/v1/status, /api/v1/discover, /api/v1/topics,
//          /api/v1/topics/{*name}, /api/v1/topology, /api/v1/services,
//          /api/v1/actions                       the monitoring API
//   GET    /api/v1/events                        the event stream
//   GET    /api/v1/console                       the console switches
//   GET    /api/v1/tank                          tank status
//   POST   /api/v1/tank/session                  acquire a tank session
//   POST   /api/v1/tank/session/{id}/heartbeat   renew it
//   DELETE /api/v1/tank/session/{id}             release it
//
// and the static handler as the fallback for every other GET. Each handler
// holds the shared console state.
#pragma once

#include <chrono>
#include <memory>

#include "console/events_stream.hpp"
#include "console/state.hpp"
#include "ws_gateway/router.hpp"

namespace korvane::console {

struct ApiRouterOptions {
  // A ":" comment on an event stream after this long without an event.
  std::chrono::milliseconds event_keep_alive = api::kEventKeepAlive;
};

ws_gateway::Router api_router(std::shared_ptr<ConsoleState> state, ApiRouterOptions options = {});

}  // namespace korvane::console
