// RpcStatus: how an RPC stream ended, carried by its TRAILER. Codes follow the
// gRPC numbering; the gateway sends the seven below and the client runtime
// reads them back into bus errors.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace korvane::ws_rpc {

namespace status_code {
inline constexpr std::uint32_t kOk = 0;
inline constexpr std::uint32_t kCancelled = 1;
inline constexpr std::uint32_t kInvalidArgument = 3;
inline constexpr std::uint32_t kDeadlineExceeded = 4;
inline constexpr std::uint32_t kNotFound = 5;
inline constexpr std::uint32_t kResourceExhausted = 8;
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

}  // namespace korvane::ws_rpc
