/*
 * Builds the console's shared state and answers for its uptime and status. One clock drives the
 * start time, the registries and the rate caches, so all of them measure on the same scale. Status
 * comes either as full views or as the views in reuse with a stamp of their numbers, and a stamp
 * can also be had alone to compare with an earlier one. Construction goes through create(), which
 * logs the start-up events once the object is complete.
 */
#include "console/state.hpp"

#include <fmt/format.h>
#include <unistd.h>

namespace korvane::console {

std::shared_ptr<ConsoleState> ConsoleState::create(BrokerEndpoints endpoints, ConsoleMetrics metrics,
                                                   std::shared_ptr<tank::TankManager> tank, bool tank_enabled,
                                                   bool docs_enabled, MonotonicClock clock) {
  // Plain new, because std::make_shared could not reach the private constructor.
  std::shared_ptr<ConsoleState> state(new ConsoleState(std::move(endpoints), std::move(metrics), std::move(tank),
                                                       tank_enabled, docs_enabled, std::move(clock)));
  state->emit_startup_events();
  return state;
}

// Members are initialised in the order the class declares them. clock_ and metrics_ must stay
// declared ahead of start_, the registries and the caches, which read the members because the
// parameters have already been moved from.
ConsoleState::ConsoleState(BrokerEndpoints endpoints, ConsoleMetrics metrics,
                           std::shared_ptr<tank::TankManager> tank, bool tank_enabled, bool docs_enabled,
                           MonotonicClock clock)
    : endpoints_(std::move(endpoints)),
      clock_(std::move(clock)),
      start_(clock_()),
      version_(kConsoleVersion),
      metrics_(std::move(metrics)),
      topic_types_(TopicTypeRegistry::create(clock_)),
      topology_(TopologyRegistry::create(clock_)),
      tank_(std::move(tank)),
      message_rates_(metrics_.message, clock_),
      service_rates_(metrics_.service, clock_),
      action_rates_(metrics_.action, clock_),
      pid_(static_cast<std::uint32_t>(::getpid())),
      tank_enabled_(tank_enabled),
      docs_enabled_(docs_enabled) {}

// Cut to whole seconds, so 1999 ms gives 1. An instant before start_ gives 0 instead of wrapping
// round in the unsigned cast.
std::uint64_t ConsoleState::uptime_seconds(Instant at) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(at - start_).count();
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

StatusViews ConsoleState::status_views() {
  StatusViews views{shared_rates(), shared_service_rates(), shared_action_rates(), 0};
  views.uptime_seconds = uptime_seconds();
  return views;
}

std::pair<StatusViews, StatusStamp> ConsoleState::reused_status_views() {
  // The rates in their order first, then the uptime.
  auto [messages, message_number] = message_rates_.reused_numbered();
  auto [services, service_number] = service_rates_.reused_numbered();
  auto [actions, action_number] = action_rates_.reused_numbered();
  // Read once and put into both results, so the views and their stamp cannot differ by a second.
  const std::uint64_t uptime = uptime_seconds();
  return {StatusViews{std::move(messages), std::move(services), std::move(actions), uptime},
          StatusStamp{message_number, service_number, action_number, uptime}};
}

// The same `now` goes to the three caches and the uptime, so the stamp describes a single instant.
StatusStamp ConsoleState::status_stamp(Instant now) const {
  return StatusStamp{message_rates_.reused_number(now), service_rates_.reused_number(now),
                     action_rates_.reused_number(now), uptime_seconds(now)};
}

// Logs two to five events: with a gateway address, the tank on and the docs off, it is four.
void ConsoleState::emit_startup_events() {
  events_.emit("INFO", "broker", fmt::format("Console HTTP listening on {} (version {})", endpoints_.web_addr, version_));
  events_.emit("INFO", "broker",
               fmt::format("Message bus XSUB={} XPUB={}", endpoints_.message_xsub, endpoints_.message_xpub));
  if (!endpoints_.ws_addr.empty()) {
    events_.emit("INFO", "ws", fmt::format("WebSocket RPC (/ws) gateway at {}", endpoints_.ws_addr));
  }
  if (!tank_enabled_) events_.emit("INFO", "tank", "tank demo disabled (--no-tank); console menu hidden");
  if (!docs_enabled_) events_.emit("INFO", "docs", "docs sidebar disabled (--no-docs); console menu hidden");
}

}  // namespace korvane::console
