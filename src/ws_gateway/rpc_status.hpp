// How a bridge turns a bus error into the RpcStatus that ends its stream. The
// two mappings differ only for NoGoal: 13 on a Call, 5 on a goal.
#pragma once

#include "errors/bus_error.hpp"
#include "ws_gateway/wire.hpp"

namespace korvane::ws_gateway {

namespace service {
// The status of a failed service call.
RpcStatus bus_status(const errors::BusError& error);
}  // namespace service

namespace action {
// The status of a failed goal.
RpcStatus bus_status(const errors::BusError& error);
}  // namespace action

}  // namespace korvane::ws_gateway
