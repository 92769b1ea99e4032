// RpcStatus: how an RPC stream of the gateway ended, carried by its TRAILER.
// Codes follow the gRPC numbering; the gateway uses the seven below. The two
// mappings from a bus error differ only for NoGoal: 13 on a Call, 5 on a goal.
#pragma once

#include <cstdint>
#include <string>

#include "errors/bus_error.hpp"

namespace korvane::ws_gateway {

namespace status_code {
inline constexpr std::uint32_t kOk = 0;
inline constexpr std::uint32_t kCancelled = 1;
inline constexpr std::uint32_t kInvalidArgument = 3;
inline constexpr std::uint32_t kDeadlineExceeded = 4;
inline constexpr std::uint32_t kNotFound = 5;
inline constexpr std::uint32_t kInternal = 13;
inline constexpr std::uint32_t kUnavailable = 14;
}  // namespace status_code

struct RpcStatus {
  std::string message;
  std::uint32_t code = status_code::kOk;

  static RpcStatus invalid_argument(std::string message) { return {std::move(message), status_code::kInvalidArgument}; }
  static RpcStatus internal(std::string message) { return {std::move(message), status_code::kInternal}; }
  static RpcStatus unavailable(std::string message) { return {std::move(message), status_code::kUnavailable}; }
  bool operator==(const RpcStatus&) const = default;
};

namespace service {
// The status of a failed service call.
RpcStatus bus_status(const errors::BusError& error);
}  // namespace service

namespace action {
// The status of a failed goal.
RpcStatus bus_status(const errors::BusError& error);
}  // namespace action

}  // namespace korvane::ws_gateway
