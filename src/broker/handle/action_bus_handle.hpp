// ActionBusBroker: the handle of a running action bus (see
// router_bus_handle.hpp). Fails to start with
// "action bus failed to report bound endpoints: {}" and joins under
// "action_bus".
#pragma once

#include <memory>
#include <string_view>
#include <zmq.hpp>

#include "broker/action_bus/metrics.hpp"
#include "broker/bus_config.hpp"
#include "broker/handle/bus_handles.hpp"
#include "broker/handle/router_bus_handle.hpp"
#include "errors/error.hpp"

namespace korvane::broker::handle {

struct ActionBusTraits {
  using Config = ActionBusConfig;
  using Metrics = action_bus::ActionMetrics;
  static constexpr std::string_view kLabel = "action bus";
  static constexpr std::string_view kName = "action_bus";
  static errors::Result<void> run(std::shared_ptr<zmq::context_t> context, Config config,
                                  bus_handles::StopFlag shutdown, std::shared_ptr<Metrics> metrics,
                                  bus_handles::ReportSender report);
};

using ActionBusBroker = RouterBusBroker<ActionBusTraits>;

}  // namespace korvane::broker::handle
