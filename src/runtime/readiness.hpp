// Readiness of services and action servers, read from the broker console's
// monitoring API: "/api/v1/services" and "/api/v1/actions" list each name
// with its number of live workers, and a name is ready when its first entry
// has at least one. A broker without console serves neither path, so against
// it nothing is ever ready. Nothing here fails or logs: every failure (no
// answer, an error status, a body of another shape, an unknown name) is "not
// ready". Calls share no state and may run on any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::runtime::console_ready {

enum class ReadyKind { Services, Actions };

inline constexpr std::string_view kDefaultApiBase = "http://127.0.0.1:15570";
inline constexpr std::chrono::milliseconds kPollInterval{50};

// The URL asked for `kind`: the trimmed base (the default when absent or
// empty), normalised, without trailing "/", followed by the kind's path.
std::string ready_url(std::optional<std::string_view> api_base, ReadyKind kind);

// One GET of the kind's list and the worker count of the first entry whose
// name matches `name` (equal, or equal once one leading "/" is dropped from
// each side); nothing on any failure or when no entry matches. A request
// time-out, when given, bounds the whole exchange.
std::optional<std::uint64_t> fetch_workers(std::optional<std::string_view> api_base, ReadyKind kind,
                                           std::string_view name,
                                           std::optional<std::chrono::nanoseconds> request_timeout = std::nullopt);

// One check: true when the matching entry has at least one worker.
bool is_ready(std::optional<std::string_view> api_base, ReadyKind kind, std::string_view name);

// Checks every 50 ms until ready (true) or until `timeout` has passed
// (false); at least one check is made, even with a time-out of 0. Each
// request is bounded by the time left (at least 100 ms), so the wait returns
// in time even against a server that never answers. Without a time-out it
// waits until ready.
bool wait_until_ready(std::optional<std::string_view> api_base, ReadyKind kind, std::string_view name,
                      std::optional<std::chrono::nanoseconds> timeout);

}  // namespace korvane::runtime::console_ready
