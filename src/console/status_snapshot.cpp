/*
 * Combines the fixed facts held by the state with the changing figures of the views passed in. It
 * takes no rate sample and reads no clock, so the same state and views give the same snapshot.
 */
#include "console/status_snapshot.hpp"

#include <vector>

#include "common/saturating.hpp"
#include "console/rounding.hpp"

namespace korvane::console {
namespace {

// Works for a row type with an `errors` count, so services and actions share it. An empty list
// gives 0, and a sum too large stays at the maximum.
template <class Row>
std::uint64_t summed_errors(const std::vector<Row>& rows) {
  std::uint64_t total = 0;
  for (const Row& row : rows) total = common::saturating_add(total, row.errors);
  return total;
}

}  // namespace

std::uint64_t total_errors(const ServiceRateView& services, const ActionRateView& actions) {
  return common::saturating_add(summed_errors(services.services), summed_errors(actions.actions));
}

// The three view pointers are followed without a test, so each must be non-null; views from
// reused_status_views() need checking first.
StatusSnapshot status_snapshot(const ConsoleState& state, const StatusViews& views) {
  const RateView& rates = *views.messages;
  const BrokerEndpoints& endpoints = state.endpoints();
  return StatusSnapshot{
      .status = "ONLINE",
      .version = state.version(),
      .uptime = views.uptime_seconds,
      .pid = state.pid(),
      .grpc_addr = endpoints.ws_addr,
      .web_addr = endpoints.web_addr,
      .msg_bus_x_sub = endpoints.message_xsub,
      .msg_bus_x_pub = endpoints.message_xpub,
      .svc_fe = endpoints.service_frontend,
      .svc_be = endpoints.service_backend,
      .act_fe = endpoints.action_frontend,
      .act_be = endpoints.action_backend,
      .msg_per_sec = round3(rates.msg_per_sec),
      .bytes_per_sec = byte_rate(rates.bytes_per_sec),
      .svc_calls_per_sec = round3(views.services->calls_per_sec),
      .act_runs_per_sec = round3(views.actions->runs_per_sec),
      .total_messages = rates.total_messages,
      .total_errors = total_errors(*views.services, *views.actions),
  };
}

}  // namespace korvane::console
