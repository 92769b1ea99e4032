/*
 * Each status carries the error's own text and a code from one switch that calls and goals share,
 * so changing a case there changes both.
 */
#include "ws_gateway/rpc_status.hpp"

namespace korvane::ws_gateway {
namespace {

using errors::BusErrorKind;

std::uint32_t common_code(BusErrorKind kind) {
  switch (kind) {
    case BusErrorKind::NoWorker:
    case BusErrorKind::WorkerDied:
      return status_code::kUnavailable;
    case BusErrorKind::Cancelled:
      return status_code::kCancelled;
    case BusErrorKind::Timeout:
      return status_code::kDeadlineExceeded;
    // Takes in every kind without a case above, including NoGoal on a service call.
    default:
      return status_code::kInternal;
  }
}

}  // namespace

namespace service {
RpcStatus bus_status(const errors::BusError& error) { return {error.to_string(), common_code(error.kind())}; }
}  // namespace service

namespace action {
RpcStatus bus_status(const errors::BusError& error) {
  // NoGoal is picked out first, since the shared switch would make it kInternal.
  const std::uint32_t code =
      error.kind() == BusErrorKind::NoGoal ? status_code::kNotFound : common_code(error.kind());
  return {error.to_string(), code};
}
}  // namespace action

}  // namespace korvane::ws_gateway
