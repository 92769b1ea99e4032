/*
 * Walks the arguments from left to right, looks each option up in one table and lets its handler
 * write into the configuration. A later option therefore overrides an earlier one on the same
 * field, while list options add an entry at each use. The first argument that is unknown, lacks
 * its value or is refused by its handler ends the walk with an error. API peers are only collected
 * on the way and resolved after the last argument.
 */
#include "broker/parse_config/cli.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "broker/federation/api_peers.hpp"
#include "broker/parse_config/decimal.hpp"
#include "broker/parse_config/peers.hpp"
#include "common/log.hpp"

namespace korvane::broker::parse_config {

namespace {

constexpr std::string_view kLogTarget = "korvane::broker::parse_config";

using Status = errors::Result<void>;

// What the walk collects: the configuration, and the API peers that are
// resolved once every argument has been accepted.
struct Walk {
  // Fields that no option touches keep what KorvaneConfig itself sets.
  KorvaneConfig config;
  std::vector<std::string> api_peers;
};

// `option` is the option as typed, `value` empty for options without one.
using Apply = Status (*)(Walk& walk, std::string_view option, std::string_view value);

// One row of the table. takes_value tells the walk whether to consume the next argument as well,
// so a wrong entry here would shift the reading of all that follows.
struct Option {
  std::string_view name;
  bool takes_value;
  Apply apply;
};

constexpr bool kValue = true;
constexpr bool kFlag = false;

// Copies one parsed value into every listed field. A failed parse returns before the first write,
// so an option that covers several fields never sets just some of them.
template <typename T>
Status assign(const errors::Result<T>& parsed, std::initializer_list<T*> fields) {
  if (!parsed) return std::unexpected(parsed.error());
  for (T* field : fields) *field = *parsed;
  return {};
}

Status set_i32(std::string_view option, std::string_view value, std::initializer_list<std::int32_t*> fields) {
  return assign(parse_i32(option, value), fields);
}

Status set_u64(std::string_view option, std::string_view value, std::initializer_list<std::uint64_t*> fields) {
  return assign(parse_u64(option, value), fields);
}

Status set_address(std::string_view option, std::string_view value, std::initializer_list<SocketAddress*> fields) {
  auto address = SocketAddress::parse(value);
  if (!address) {
    return std::unexpected(errors::Error(address.error()).context(fmt::format("invalid {} {}", option, value)));
  }
  // Wrapped as a Result again only because assign expects one; the failure was already handled
  // above, where the option and its text were added.
  return assign(errors::Result<SocketAddress>(std::move(*address)), fields);
}

// The unsigned 32-bit target type limits the id to 4294967295.
Status set_domain_id(Walk& w, std::string_view option, std::string_view value) {
  auto id = parse_decimal<std::uint32_t>(value);
  if (!id) return std::unexpected(errors::Error(id.error()).context(fmt::format("invalid {}", option)));
  w.config.domain_id = *id;
  return {};
}

// The message can spell the option out, since no alias leads to this handler. Each use adds a
// peer, in the order given.
Status add_message_peer(Walk& w, std::string_view, std::string_view value) {
  auto peer = message_peer_from_xpub(value);
  if (!peer) return std::unexpected(std::move(peer.error()).context(fmt::format("invalid --message-peer {}", value)));
  w.config.message.peers.push_back(std::move(*peer));
  return {};
}

// Returns success, so command lines that still carry these options keep working. Their rows are
// marked as taking a value: otherwise the value itself would be looked up as an option and refused
// as unknown.
Status warn_deprecated(Walk&, std::string_view option, std::string_view) {
  KORVANE_WARN(kLogTarget, "{} is deprecated: UDP discovery was removed; use --api-listen and GET /api/v1/discover",
               option);
  return {};
}

// Also reached as --pub-bind, since XSUB is the side that publishers connect to.
Status set_xsub_bind(Walk& w, std::string_view, std::string_view v) {
  w.config.message.xsub_bind = normalize_tcp_bind(v);
  return {};
}

// Also reached as --sub-bind, since XPUB is the side that subscribers connect to.
Status set_xpub_bind(Walk& w, std::string_view, std::string_view v) {
  w.config.message.xpub_bind = normalize_tcp_bind(v);
  return {};
}

// The gateway and the console share one address here, so the last of --api-listen, --listen and
// --console-listen decides it for both.
Status set_api_listen(Walk& w, std::string_view o, std::string_view v) {
  return set_address(o, v, {&w.config.gateway.api_listen, &w.config.console.listen});
}

// Every option, by its exact spelling; aliases share their handler.
const Option kOptions[] = {
    {"--message-xsub-bind", kValue, set_xsub_bind},
    {"--xsub-bind", kValue, set_xsub_bind},
    {"--pub-bind", kValue, set_xsub_bind},
    {"--message-xpub-bind", kValue, set_xpub_bind},
    {"--xpub-bind", kValue, set_xpub_bind},
    {"--sub-bind", kValue, set_xpub_bind},
    {"--message-snd-hwm", kValue,
     [](Walk& w, std::string_view o, std::string_view v) { return set_i32(o, v, {&w.config.message.snd_hwm}); }},
    {"--message-rcv-hwm", kValue,
     [](Walk& w, std::string_view o, std::string_view v) { return set_i32(o, v, {&w.config.message.rcv_hwm}); }},
    {"--broker-id", kValue,
     [](Walk& w, std::string_view, std::string_view v) -> Status {
       // One id for all three parts; no option in this table sets it for one of them alone.
       w.config.message.broker_id = w.config.service.broker_id = w.config.action.broker_id = std::string(v);
       return {};
     }},
    {"--message-peer", kValue, add_message_peer},
    {"--peer", kValue,
     [](Walk& w, std::string_view, std::string_view v) -> Status {
       // Kept as text until the walk is over, so that options after --peer are already in the
       // configuration when it is resolved.
       w.api_peers.emplace_back(v);
       return {};
     }},
    {"--service-frontend-bind", kValue,
     [](Walk& w, std::string_view, std::string_view v) -> Status {
       w.config.service.frontend_bind = normalize_tcp_bind(v);
       return {};
     }},
    {"--service-backend-bind", kValue,
     [](Walk& w, std::string_view, std::string_view v) -> Status {
       w.config.service.backend_bind = normalize_tcp_bind(v);
       return {};
     }},
    {"--service-snd-hwm", kValue,
     [](Walk& w, std::string_view o, std::string_view v) { return set_i32(o, v, {&w.config.service.snd_hwm}); }},
    {"--service-rcv-hwm", kValue,
     [](Walk& w, std::string_view o, std::string_view v) { return set_i32(o, v, {&w.config.service.rcv_hwm}); }},
    {"--service-heartbeat-interval-ms", kValue,
     [](Walk& w, std::string_view o, std::string_view v) {
       return set_u64(o, v, {&w.config.service.heartbeat_interval_ms});
     }},
    {"--service-heartbeat-timeout-ms", kValue,
     [](Walk& w, std::string_view o, std::string_view v) {
       return set_u64(o, v, {&w.config.service.heartbeat_timeout_ms});
     }},
    {"--service-pending-timeout-ms", kValue,
     [](Walk& w, std::string_view o, std::string_view v) {
       return set_u64(o, v, {&w.config.service.pending_timeout_ms});
     }},
    {"--service-max-pending", kValue,
     [](Walk& w, std::string_view o, std::string_view v) { return set_u64(o, v, {&w.config.service.max_pending}); }},
    {"--service-peer", kValue,
     [](Walk& w, std::string_view, std::string_view v) -> Status {
       // Each use adds one peer, built from the single address given.
       w.config.service.peers.push_back(service_peer_from_backend(v));
       return {};
     }},
    {"--action-frontend-bind", kValue,
     [](Walk& w, std::string_view, std::string_view v) -> Status {
       w.config.action.frontend_bind = normalize_tcp_bind(v);
       return {};
     }},
    {"--action-backend-bind", kValue,
     [](Walk& w, std::string_view, std::string_view v) -> Status {
       w.config.action.backend_bind = normalize_tcp_bind(v);
       return {};
     }},
    {"--action-snd-hwm", kValue,
     [](Walk& w, std::string_view o, std::string_view v) { return set_i32(o, v, {&w.config.action.snd_hwm}); }},
    {"--action-rcv-hwm", kValue,
     [](Walk& w, std::string_view o, std::string_view v) { return set_i32(o, v, {&w.config.action.rcv_hwm}); }},
    {"--action-heartbeat-interval-ms", kValue,
     [](Walk& w, std::string_view o, std::string_view v) {
       return set_u64(o, v, {&w.config.action.heartbeat_interval_ms});
     }},
    {"--action-heartbeat-timeout-ms", kValue,
     [](Walk& w, std::string_view o, std::string_view v) {
       return set_u64(o, v, {&w.config.action.heartbeat_timeout_ms});
     }},
    {"--action-pending-timeout-ms", kValue,
     [](Walk& w, std::string_view o, std::string_view v) {
       return set_u64(o, v, {&w.config.action.pending_timeout_ms});
     }},
    {"--action-peer", kValue,
     [](Walk& w, std::string_view, std::string_view v) -> Status {
       w.config.action.peers.push_back(action_peer_from_backend(v));
       return {};
     }},
    {"--snd-hwm", kValue,
     [](Walk& w, std::string_view o, std::string_view v) {
       KorvaneConfig& c = w.config;
       // Order matters against the narrower options: "--snd-hwm 10 --service-snd-hwm 50" leaves
       // 10, 50 and 10 for message, service and action, while the reverse order leaves 10 in all
       // three.
       return set_i32(o, v, {&c.message.snd_hwm, &c.service.snd_hwm, &c.action.snd_hwm});
     }},
    {"--rcv-hwm", kValue,
     [](Walk& w, std::string_view o, std::string_view v) {
       KorvaneConfig& c = w.config;
       return set_i32(o, v, {&c.message.rcv_hwm, &c.service.rcv_hwm, &c.action.rcv_hwm});
     }},
    {"--heartbeat-interval-ms", kValue,
     [](Walk& w, std::string_view o, std::string_view v) {
       KorvaneConfig& c = w.config;
       // Only the service and action parts have heartbeat settings here, so the message part is
       // left out.
       return set_u64(o, v, {&c.service.heartbeat_interval_ms, &c.action.heartbeat_interval_ms});
     }},
    {"--heartbeat-timeout-ms", kValue,
     [](Walk& w, std::string_view o, std::string_view v) {
       KorvaneConfig& c = w.config;
       return set_u64(o, v, {&c.service.heartbeat_timeout_ms, &c.action.heartbeat_timeout_ms});
     }},
    {"--tcp-only", kFlag,
     [](Walk& w, std::string_view, std::string_view) -> Status {
       // No option in this table sets these three flags back to true.
       w.config.message.bind_aliases = w.config.service.bind_all = w.config.action.bind_all = false;
       return {};
     }},
    {"--domain-id", kValue, set_domain_id},
    {"--advertise-host", kValue,
     [](Walk& w, std::string_view, std::string_view v) -> Status {
       w.config.advertise_host = std::string(v);
       return {};
     }},
    {"--no-discovery", kFlag, [](Walk&, std::string_view, std::string_view) -> Status { return {}; }},
    {"--discovery-port", kValue, warn_deprecated},
    {"--discovery-addr", kValue, warn_deprecated},
    {"--api-listen", kValue, set_api_listen},
    {"--listen", kValue, set_api_listen},
    {"--cors-origin", kValue,
     [](Walk& w, std::string_view, std::string_view v) -> Status {
       w.config.gateway.cors_origins.emplace_back(v);
       return {};
     }},
    {"--console-listen", kValue,
     [](Walk& w, std::string_view o, std::string_view v) -> Status {
       // Sets the gateway's address as well, through the shared handler. The console is switched
       // on only once the address has parsed.
       Status set = set_api_listen(w, o, v);
       if (set) w.config.console.console_enabled = true;
       return set;
     }},
    {"--no-console", kFlag,
     [](Walk& w, std::string_view, std::string_view) -> Status {
       // Leaves the listen address alone. The last one wins here too: a --console-listen after
       // this switches the console on again, one before it does not.
       w.config.console.console_enabled = false;
       return {};
     }},
    {"--no-tank", kFlag,
     [](Walk& w, std::string_view, std::string_view) -> Status {
       w.config.console.tank_enabled = false;
       return {};
     }},
    {"--no-docs", kFlag,
     [](Walk& w, std::string_view, std::string_view) -> Status {
       w.config.console.docs_enabled = false;
       return {};
     }},
    {"--console-cors-origin", kValue,
     [](Walk& w, std::string_view, std::string_view v) -> Status {
       // The console's own list; --cors-origin fills the gateway's, and neither option touches the
       // other's.
       w.config.console.cors_origins.emplace_back(v);
       return {};
     }},
};

// Names must match whole, so "--snd-hwm=10" is not found; the value has to be an argument of its
// own. The pointer leads into the static table and is null for an unknown name.
const Option* find_option(std::string_view name) {
  const auto it = std::ranges::find(kOptions, name, &Option::name);
  return it == std::ranges::end(kOptions) ? nullptr : &*it;
}

bool is_help(const std::string& arg) { return arg == "-h" || arg == "--help"; }


}  // namespace

// On failure the partly filled configuration is dropped with the walk, so the caller gets either a
// complete result or an error.
errors::Result<ParseOutcome> parse_korvane_config(const std::vector<std::string>& args,
                                                  const ApiPeerResolver& resolve_api_peers) {
  // Help wins over everything, even over an option that wanted it as value.
  if (std::ranges::any_of(args, is_help)) return HelpRequested{};

  Walk walk;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    const Option* known = find_option(option);
    if (known == nullptr) return std::unexpected(errors::Error(fmt::format("unknown argument: {} (try --help)", option)));
    std::string_view value;
    if (known->takes_value) {
      // Whatever comes next is taken as the value, even if it starts with a dash, so a negative
      // number reaches its handler instead of being looked up as an option.
      auto next = require_arg(args, i);
      if (!next) return std::unexpected(next.error());
      // A view into args, so a handler that keeps the text must copy it.
      value = *next;
      // Steps over the value; the loop's own increment then steps over the option.
      ++i;
    }
    if (Status applied = known->apply(walk, option, value); !applied) return std::unexpected(applied.error());
  }

  // Called once with all the peers, and not at all without --peer, so a plain start does not
  // depend on the resolver.
  if (!walk.api_peers.empty()) {
    if (Status resolved = resolve_api_peers(walk.config, walk.api_peers); !resolved) {
      return std::unexpected(resolved.error());
    }
  }
  // The move is needed: a member of a local variable is not moved on return by itself, and the
  // configuration would be copied.
  return std::move(walk.config);
}

// The form with the real resolver; the longer one lets a caller pass its own.
errors::Result<ParseOutcome> parse_korvane_config(const std::vector<std::string>& args) {
  return parse_korvane_config(args, federation::apply_api_peers);
}

// Drops everything before the first argument that starts with a dash: "prog run --tcp-only" leaves
// "--tcp-only". Without such an argument the list ends up empty, so stray words in front of the
// options are never reported as unknown.
std::vector<std::string> strip_runtime_argv(std::vector<std::string> args) {
  const auto first_option = std::ranges::find_if(args, [](const std::string& a) { return a.starts_with('-'); });
  args.erase(args.begin(), first_option);
  return args;
}

std::string normalize_tcp_bind(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return std::string(text);
  return fmt::format("tcp://{}", text);
}

// Looks at the argument after the option but does not advance the index, which is left to the
// caller. The view returned lives only as long as args does.
errors::Result<std::string_view> require_arg(const std::vector<std::string>& args, std::size_t option_index) {
  if (option_index + 1 >= args.size()) {
    // The index is checked again because the branch is also taken when it lies past the end, where
    // there is no option to name.
    const std::string_view option = option_index < args.size() ? std::string_view(args[option_index]) : "";
    return std::unexpected(errors::Error(fmt::format("{} requires a value", option)));
  }
  return args[option_index + 1];
}

// Puts the option and the text as typed around the parser's own error, as in "invalid --snd-hwm:
// abc".
errors::Result<std::int32_t> parse_i32(std::string_view option, std::string_view value) {
  auto n = parse_decimal<std::int32_t>(value);
  if (!n) return std::unexpected(errors::Error(n.error()).context(fmt::format("invalid {}: {}", option, value)));
  return *n;
}

// Wraps errors like parse_i32; the unsigned type leaves no room for negative values.
errors::Result<std::uint64_t> parse_u64(std::string_view option, std::string_view value) {
  auto n = parse_decimal<std::uint64_t>(value);
  if (!n) return std::unexpected(errors::Error(n.error()).context(fmt::format("invalid {}: {}", option, value)));
  return *n;
}

}  // namespace korvane::broker::parse_config
