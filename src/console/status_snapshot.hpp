// The broker's status as the console shows it: one snapshot of its eighteen
// fields, taken from the state and the rate views of one moment. The JSON
// body of "/api/v1/status" and the BrokerStatus message on "/korvane/status"
// are both written from it, so the two faces cannot drift apart. Rates are
// rounded to three decimals and byte rates to whole numbers here, once.
#pragma once

#include <cstdint>
#include <string_view>

#include "console/state.hpp"

namespace korvane::console {

struct StatusSnapshot {
  std::string_view status;  // "ONLINE", always
  std::string_view version;
  std::uint64_t uptime = 0;  // whole seconds
  std::uint32_t pid = 0;
  std::string_view grpc_addr;
  std::string_view web_addr;
  std::string_view msg_bus_x_sub;
  std::string_view msg_bus_x_pub;
  std::string_view svc_fe;
  std::string_view svc_be;
  std::string_view act_fe;
  std::string_view act_be;
  double msg_per_sec = 0;
  std::uint64_t bytes_per_sec = 0;
  double svc_calls_per_sec = 0;
  double act_runs_per_sec = 0;
  std::uint64_t total_messages = 0;
  std::uint64_t total_errors = 0;
};

// The texts view the state's own: the state outlives the snapshot.
StatusSnapshot status_snapshot(const ConsoleState& state, const StatusViews& views);

// The errors counted for every service and action, saturating.
std::uint64_t total_errors(const ServiceRateView& services, const ActionRateView& actions);

}  // namespace korvane::console
