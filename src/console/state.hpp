// ConsoleState: the one object behind the console, shared by reference count
// between the broker, the control plane, the status publisher and the HTTP
// handlers. Everything is set at construction; only the event log, the
// registries and the rate caches change afterwards, each behind its own
// lock, and no operation holds two of them at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "broker/action_bus/metrics.hpp"
#include "broker/message_bus/metrics.hpp"
#include "broker/service_bus/metrics.hpp"
#include "console/built_body.hpp"
#include "console/clock.hpp"
#include "console/event_log.hpp"
#include "console/rates.hpp"
#include "console/registry.hpp"
#include "discovery/document.hpp"
#include "tank/manager.hpp"

namespace korvane::console {

inline constexpr std::string_view kConsoleVersion = KORVANE_VERSION;

// The broker's addresses as the console shows them: the six endpoints as the
// bus threads bound them, the gateway's WebSocket URL, the API listen address
// as configured, and the discovery document as it stood before the API bind.
struct BrokerEndpoints {
  std::string message_xsub;
  std::string message_xpub;
  std::string service_frontend;
  std::string service_backend;
  std::string action_frontend;
  std::string action_backend;
  std::string ws_addr;
  std::string web_addr;
  discovery::DiscoverResponse discover;
};

struct ConsoleMetrics {
  std::shared_ptr<broker::message_bus::MessageMetrics> message;
  std::shared_ptr<broker::service_bus::ServiceMetrics> service;
  std::shared_ptr<broker::action_bus::ActionMetrics> action;
};

// What a status body shows that changes: the three views and the second of
// uptime.
struct StatusViews {
  std::shared_ptr<const RateView> messages;
  std::shared_ptr<const ServiceRateView> services;
  std::shared_ptr<const ActionRateView> actions;
  std::uint64_t uptime_seconds = 0;
  bool operator==(const StatusViews&) const = default;
};

// The same by the views' numbers, which a reader gets without a lock; a
// number is 0 where no view is in reuse.
struct StatusStamp {
  std::uint64_t messages = 0;
  std::uint64_t services = 0;
  std::uint64_t actions = 0;
  std::uint64_t uptime_seconds = 0;
  bool operator==(const StatusStamp&) const = default;
  bool complete() const { return messages != 0 && services != 0 && actions != 0; }
};

class ConsoleState {
 public:
  // Emits the start-up events once the state exists. Never fails. `clock`
  // drives uptime, rates and endpoint expiry. `tank` may be null.
  static std::shared_ptr<ConsoleState> create(BrokerEndpoints endpoints, ConsoleMetrics metrics,
                                              std::shared_ptr<tank::TankManager> tank, bool tank_enabled,
                                              bool docs_enabled, MonotonicClock clock = system_monotonic_clock());

  ConsoleState(const ConsoleState&) = delete;
  ConsoleState& operator=(const ConsoleState&) = delete;

  RateView rates() { return message_rates_.rates(); }
  ServiceRateView service_rates() { return service_rates_.rates(); }
  ActionRateView action_rates() { return action_rates_.rates(); }
  // The same views without a copy, for readers that only look.
  std::shared_ptr<const RateView> shared_rates() { return message_rates_.shared_rates(); }
  std::shared_ptr<const ServiceRateView> shared_service_rates() { return service_rates_.shared_rates(); }
  std::shared_ptr<const ActionRateView> shared_action_rates() { return action_rates_.shared_rates(); }
  // The view shared_rates() would return now when that takes no new sample,
  // else null; this never computes.
  std::shared_ptr<const RateView> reused_rates() { return message_rates_.reused_rates(); }
  // What one status is made of: the three views as the calls above give
  // them, in that order, then the uptime.
  StatusViews status_views();
  // The three reused views with their stamp, under the caches' locks; null
  // views where one is not in reuse.
  std::pair<StatusViews, StatusStamp> reused_status_views();
  // The stamp of what a status body made at `now` is made of, without
  // taking any lock of the rate caches.
  StatusStamp status_stamp(Instant now) const;

  // API bodies kept for the views they were built from.
  BuiltBody<StatusViews>& status_body() { return status_body_; }
  BuiltBody<std::shared_ptr<const RateView>>& topics_body() { return topics_body_; }

  Instant now() const { return clock_(); }
  // Whole seconds since construction, now or at `at`.
  std::uint64_t uptime_seconds() const { return uptime_seconds(clock_()); }
  std::uint64_t uptime_seconds(Instant at) const;

  const BrokerEndpoints& endpoints() const { return endpoints_; }
  const std::string& version() const { return version_; }
  std::uint32_t pid() const { return pid_; }
  const ConsoleMetrics& metrics() const { return metrics_; }
  TopicTypeRegistry& topic_types() { return *topic_types_; }
  TopologyRegistry& topology() { return *topology_; }
  EventLog& events() { return events_; }
  const std::shared_ptr<tank::TankManager>& tank() const { return tank_; }
  bool tank_enabled() const { return tank_enabled_; }
  bool docs_enabled() const { return docs_enabled_; }

 private:
  ConsoleState(BrokerEndpoints endpoints, ConsoleMetrics metrics, std::shared_ptr<tank::TankManager> tank,
               bool tank_enabled, bool docs_enabled, MonotonicClock clock);
  void emit_startup_events();

  BrokerEndpoints endpoints_;
  MonotonicClock clock_;
  Instant start_;
  std::string version_;
  ConsoleMetrics metrics_;
  std::shared_ptr<TopicTypeRegistry> topic_types_;
  std::shared_ptr<TopologyRegistry> topology_;
  EventLog events_;
  std::shared_ptr<tank::TankManager> tank_;
  RateCache<MessageRateTraits> message_rates_;
  RateCache<ServiceRateTraits> service_rates_;
  RateCache<ActionRateTraits> action_rates_;
  BuiltBody<StatusViews> status_body_;
  BuiltBody<std::shared_ptr<const RateView>> topics_body_;
  std::uint32_t pid_;
  bool tank_enabled_;
  bool docs_enabled_;
};

}  // namespace korvane::console
