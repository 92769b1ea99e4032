/*
 * Builds the console's HTTP router by binding paths to small closures that own a shared pointer to
 * the console state or to the tank context. A tank call first yields a JsonReply, which is turned
 * into an HttpResponse on the way out. Acquiring a tank session is different: a successful start
 * gives a response that carries a pending object, and the reply is made later, when a poll of that
 * object finds the wait over.
 */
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

// An acquisition's reply once the simulation is ready, its ready wait is
// over or the server stops, whichever comes first.
class TankSessionWait final : public ws_gateway::PendingResponse {
 public:
  TankSessionWait(std::shared_ptr<const tank::TankRouteContext> context, tank::TankAcquisition acquisition)
      : context_(std::move(context)), acquisition_(std::move(acquisition)) {}

  // What on_raise() hands back is kept in registration_ for as long as the wait lasts; poll() lets
  // go of it before it builds the reply.
  void set_waker(std::function<void()> wake) override { registration_ = acquisition_.ready->on_raise(std::move(wake)); }

  std::optional<HttpResponse> poll(Clock::time_point now, bool stopping) override {
    // The wait goes on only while all three conditions hold. A poll at exactly ready_by ends it,
    // so finish_tank_session() also runs for a simulation that is not ready yet.
    if (!acquisition_.ready->raised() && now < acquisition_.ready_by && !stopping) return std::nullopt;
    registration_.reset();
    return from_reply(tank::finish_tank_session(*context_, acquisition_));
  }

  Clock::time_point deadline() const override { return acquisition_.ready_by; }

 private:
  std::shared_ptr<const tank::TankRouteContext> context_;
  tank::TankAcquisition acquisition_;
  std::shared_ptr<void> registration_;
};

// A refused acquisition is answered at once from its error. Otherwise the response takes shared
// ownership of the context through the wait object, which lives on after this call.
HttpResponse tank_session(const std::shared_ptr<const tank::TankRouteContext>& context) {
  auto acquisition = tank::start_tank_session(*context);
  if (!acquisition) return from_reply(std::move(acquisition.error()));
  HttpResponse response;
  response.pending = std::make_shared<TankSessionWait>(context, std::move(*acquisition));
  return response;
}

tank::TankRouteContext tank_context(const std::shared_ptr<ConsoleState>& state) {
  // The emitter holds the state weakly: the tank's manager outlives no
  // console, but a closure stored with it must not keep the console alive.
  std::weak_ptr<ConsoleState> weak = state;
  return tank::TankRouteContext{
      state->tank(), state->tank_enabled(),
      [weak](std::string_view level, std::string_view source, std::string message) {
        // Once the console is gone, lock() gives null and the event is dropped.
        if (auto console = weak.lock()) console->events().emit(std::string(level), std::string(source), std::move(message));
      }};
}

}  // namespace

ws_gateway::Router api_router(std::shared_ptr<ConsoleState> state, ApiRouterOptions options) {
  ws_gateway::Router router;
  // The helper itself captures by reference and is used only during this call, but the closure it
  // registers copies `state` and the handler pointer, because it runs after these locals are gone.
  const auto get = [&](std::string path, HttpResponse (*handler)(ConsoleState&)) {
    router.add(std::move(path), "GET", [state, handler](const HttpRequest&) { return handler(*state); });
  };
  // The handler may return no value. Both paths registered this way also have a full handler,
  // added through get() just before.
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

  // The interval is copied into the closure, since `options` ends with this call.
  router.add("/api/v1/events", "GET", [state, keep_alive = options.event_keep_alive](const HttpRequest&) {
    return api::events(state->events(), keep_alive);
  });
  get("/api/v1/console", api::console_ui);

  // One immutable context, built here once, is shared by the four tank routes and by the session
  // waits they start.
  const auto context = std::make_shared<const tank::TankRouteContext>(tank_context(state));
  router.add("/api/v1/tank", "GET", [context](const HttpRequest&) { return from_reply(tank::tank_status(*context)); });
  router.add("/api/v1/tank/session", "POST", [context](const HttpRequest&) { return tank_session(context); });
  router.add("/api/v1/tank/session/{id}/heartbeat", "POST", [context](const HttpRequest& request) {
    return from_reply(tank::tank_heartbeat(*context, request.param("id")));
  });
  router.add("/api/v1/tank/session/{id}", "DELETE", [context](const HttpRequest& request) {
    return from_reply(tank::tank_release(*context, request.param("id")));
  });
  // The manager's quick calls answer on the connection's own thread.
  router.run_inline("/api/v1/tank", "GET");
  router.run_inline("/api/v1/tank/session/{id}/heartbeat", "POST");
  router.run_inline("/api/v1/tank/session/{id}", "DELETE");

  router.set_fallback([](const HttpRequest& request) { return static_handler(request.path); });
  return router;
}

}  // namespace korvane::console
