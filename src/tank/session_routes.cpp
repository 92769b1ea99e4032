/*
 * Maps the tank manager's calls to an HTTP status and a JSON body. Acquiring a session runs in two
 * steps, a start that yields either a ready reply or an acquisition, and a finish that turns the
 * acquisition into the reply; the blocking form puts the wait for the ready flag between them.
 * Status and release share one body builder, heartbeat and acquire another. Failures to acquire go
 * both to the event log and into the reply.
 */
#include "tank/session_routes.hpp"

#include <fmt/format.h>

#include <exception>

#include "common/json_writer.hpp"

namespace korvane::tank {
namespace {

constexpr std::string_view kSource = "tank";

std::string status_body(const TankRouteContext& context, const TankStatus& status) {
  common::JsonWriter json;
  json.begin_object();
  json.key("enabled").boolean(context.tank_enabled);
  // The switch overrides what the manager reports: with the tank off, a status of running with 2
  // viewers still reads running false and viewers 0.
  json.key("running").boolean(context.tank_enabled && status.running);
  json.key("viewers").unsigned_integer(context.tank_enabled ? status.viewers : 0);
  json.end_object();
  return json.take();
}

std::string session_body(const TankSession& session) {
  common::JsonWriter json;
  json.begin_object();
  json.key("sessionId").string(session.session_id);
  json.key("leaseMs").unsigned_integer(static_cast<std::uint64_t>(session.lease.count()));
  json.key("viewers").unsigned_integer(session.viewers);
  json.end_object();
  return json.take();
}

JsonReply error_reply(unsigned status, std::string_view text) {
  common::JsonWriter json;
  json.begin_object().key("error").string(text).end_object();
  return {status, json.take()};
}

// An empty emit is allowed and drops the message; calling an empty std::function would throw.
void emit(const TankRouteContext& context, std::string_view level, std::string message) {
  if (context.emit) context.emit(level, kSource, std::move(message));
}

}  // namespace

JsonReply tank_status(const TankRouteContext& context) {
  // Asked also while the tank is off, so that its sweep still runs.
  const TankStatus status = context.manager->status();
  return {200, status_body(context, status)};
}

JsonReply tank_session(const TankRouteContext& context) {
  auto acquisition = start_tank_session(context);
  if (!acquisition) return std::move(acquisition.error());
  (void)acquisition->ready->wait_until(acquisition->ready_by);
  // Reached both when the flag was raised and when the deadline passed, since the wait's result is
  // dropped; the reply is 200 either way.
  return finish_tank_session(context, *acquisition);
}

std::expected<TankAcquisition, JsonReply> start_tank_session(const TankRouteContext& context) {
  if (!context.tank_enabled) {
    common::JsonWriter json;
    json.begin_object().key("enabled").boolean(false).key("error").string("tank disabled").end_object();
    return std::unexpected(JsonReply{403, json.take()});
  }
  // std::expected needs some content before the try block; this error is replaced by the
  // assignment below, and both handlers return without reading it.
  std::expected<TankAcquisition, errors::BusError> acquired = std::unexpected(errors::BusError::closed());
  try {
    acquired = context.manager->begin_acquire();
  } catch (const std::exception& e) {
    emit(context, "ERROR", fmt::format("acquire task join failed: {}", e.what()));
    return std::unexpected(error_reply(500, "tank acquire interrupted"));
  } catch (...) {
    emit(context, "ERROR", "acquire task join failed: unknown exception");
    return std::unexpected(error_reply(500, "tank acquire interrupted"));
  }
  if (!acquired) {
    const std::string text = acquired.error().to_string();
    emit(context, "ERROR", fmt::format("acquire failed: {}", text));
    return std::unexpected(error_reply(500, text));
  }
  // The acquisition is moved out to the caller, who needs its ready flag and deadline for the
  // wait.
  return std::move(*acquired);
}

JsonReply finish_tank_session(const TankRouteContext& context, const TankAcquisition& acquisition) {
  const TankSession& session = acquisition.session;
  // substr takes a shorter id whole, so the cut to eight characters never throws.
  emit(context, "INFO", fmt::format("session {} acquired (viewers={})", session.session_id.substr(0, 8), session.viewers));
  return {200, session_body(session)};
}

JsonReply tank_heartbeat(const TankRouteContext& context, std::string_view session_id) {
  auto session = context.manager->heartbeat(session_id);
  if (!session) return error_reply(404, "session not found");
  return {200, session_body(*session)};
}

JsonReply tank_release(const TankRouteContext& context, std::string_view session_id) {
  // The id's validity is not reported here: the reply is 200 with the status the manager returns.
  const TankStatus status = context.manager->release(session_id);
  emit(context, "INFO", fmt::format("session released (running={}, viewers={})", status.running, status.viewers));
  return {200, status_body(context, status)};
}

}  // namespace korvane::tank
