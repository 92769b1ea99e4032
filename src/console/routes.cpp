#include "console/routes.hpp"

#include "console/api.hpp"
#include "console/assets.hpp"
#include "tank/session_routes.hpp"

namespace korvane::console {
namespace {

using ws_gateway::HttpRequest;
using ws_gateway::HttpResponse;

HttpResponse from_reply(tank::JsonReply reply) {
  return HttpResponse::text(static_cast<int>(reply.status), std::string(tank::kJsonContentType),
                            std::move(reply.body));
}

tank::TankRouteContext tank_context(const std::shared_ptr<ConsoleState>& state) {
  // The emitter holds the state weakly: the tank's manager outlives no
  // console, but a closure stored with it must not keep the console alive.
  std::weak_ptr<ConsoleState> weak = state;
  return tank::TankRouteContext{
      state->tank(), state->tank_enabled(),
      [weak](std::string_view level, std::string_view source, std::string message) {
        if (auto console = weak.lock()) console->events().emit(std::string(level), std::string(source), std::move(message));
      }};
}

}  // namespace

ws_gateway::Router api_router(std::shared_ptr<ConsoleState> state, ApiRouterOptions options) {
  ws_gateway::Router router;
  const auto get = [&](std::string path, HttpResponse (*handler)(ConsoleState&)) {
    router.add(std::move(path), "GET", [state, handler](const HttpRequest&) { return handler(*state); });
  };
  const auto at_once = [&](std::string path, std::optional<HttpResponse> (*handler)(ConsoleState&)) {
    router.add_at_once(std::move(path), [state, handler](const HttpRequest&) { return handler(*state); });
  };
  get("/api/v1/status", api::status);
  at_once("/api/v1/status", api::status_at_once);
  get("/api/v1/discover", api::discover);
  get("/api/v1/topics", api::topics);
  at_once("/api/v1/topics", api::topics_at_once);
  router.add("/api/v1/topics/{*name}", "GET",
             [state](const HttpRequest& request) { return api::topic_info(*state, request.param("name")); });
  get("/api/v1/topology", api::topology);
  get("/api/v1/services", api::services);
  get("/api/v1/actions", api::actions);

  router.add("/api/v1/events", "GET", [state, keep_alive = options.event_keep_alive](const HttpRequest&) {
    return api::events(state->events(), keep_alive);
  });
  get("/api/v1/console", api::console_ui);

  const auto context = std::make_shared<const tank::TankRouteContext>(tank_context(state));
  router.add("/api/v1/tank", "GET", [context](const HttpRequest&) { return from_reply(tank::tank_status(*context)); });
  router.add("/api/v1/tank/session", "POST",
             [context](const HttpRequest&) { return from_reply(tank::tank_session(*context)); });
  router.add("/api/v1/tank/session/{id}/heartbeat", "POST", [context](const HttpRequest& request) {
    return from_reply(tank::tank_heartbeat(*context, request.param("id")));
  });
  router.add("/api/v1/tank/session/{id}", "DELETE", [context](const HttpRequest& request) {
    return from_reply(tank::tank_release(*context, request.param("id")));
  });

  router.set_fallback([](const HttpRequest& request) { return static_handler(request.path); });
  return router;
}

}  // namespace korvane::console
