// The broker command line: builds a KorvaneConfig from an argument list
// (without the program name). The list is walked once; every argument must be
// an option spelled exactly and in full, and an option's value is simply the
// next argument, whatever it looks like. Peers named by "--peer" are resolved
// through their brokers' discovery documents only after the whole walk has
// succeeded. Errors are context chains whose outermost message is what the
// user sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "broker/parse_config/config.hpp"
#include "errors/error.hpp"

namespace korvane::broker::parse_config {

// "-h" or "--help" appeared anywhere: the caller prints usage_text().
struct HelpRequested {
  bool operator==(const HelpRequested&) const = default;
};

using ParseOutcome = std::variant<KorvaneConfig, HelpRequested>;

// Appends the peers behind the given API addresses ("HOST:PORT") to the
// configuration, or fails with "invalid --peer {}".
using ApiPeerResolver =
    std::function<errors::Result<void>(KorvaneConfig& config, const std::vector<std::string>& api_peers)>;

errors::Result<ParseOutcome> parse_korvane_config(const std::vector<std::string>& args,
                                                  const ApiPeerResolver& resolve_api_peers);

// Same, resolving "--peer" through each peer's discovery document.
errors::Result<ParseOutcome> parse_korvane_config(const std::vector<std::string>& args);

// Drops the leading arguments that do not begin with "-" (empty ones too):
// what an interpreter leaves in front of the broker's own options.
std::vector<std::string> strip_runtime_argv(std::vector<std::string> args);

// "tcp://" in front of a bind without a scheme; anything with "://" as is.
std::string normalize_tcp_bind(std::string_view text);

// The argument after args[option_index], or "{} requires a value".
errors::Result<std::string_view> require_arg(const std::vector<std::string>& args, std::size_t option_index);

// Decimal values of options; fail with "invalid {option}: {value}" around
// the reason.
errors::Result<std::int32_t> parse_i32(std::string_view option, std::string_view value);
errors::Result<std::uint64_t> parse_u64(std::string_view option, std::string_view value);

}  // namespace korvane::broker::parse_config
