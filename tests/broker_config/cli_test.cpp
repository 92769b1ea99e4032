/*
 * Checks how the broker's argument list becomes a configuration, a request for help or an error.
 * Two tables carry most of the weight: one pairs arguments with the change they make to the
 * defaults, the other with the full chain of error messages. The remaining tests cover what a
 * single row can't show, such as help taking precedence, the resolver being called once the
 * arguments have been walked, and logged warnings. The usage text is held here as a second copy
 * and compared as a whole.
 */
#include "broker/parse_config/cli.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "broker/parse_config/usage.hpp"
#include "support/log_capture.hpp"

namespace korvane::broker::parse_config {

// Readable failure output for whole-configuration comparisons.
void PrintTo(const KorvaneConfig& c, std::ostream* out) {
  // The members to print come in as member pointers, so one lambda serves all three peer types.
  // Message peers print as XPUB|XSUB endpoint, service and action peers as broker id|endpoint,
  // which leaves nothing before the bar when a peer has no id.
  const auto peers = [](const auto& list, auto first, auto second) {
    std::vector<std::string> texts;
    for (const auto& p : list) texts.push_back(fmt::format("{}|{}", p.*first, p.*second));
    return fmt::format("{}", texts);
  };
  *out << fmt::format(
      "message{{{} {} id={} peers={} hwm={}/{} aliases={}}} "
      "service{{{} {} id={} peers={} hwm={}/{} hb={}/{} pending={} max={} all={}}} "
      "action{{{} {} id={} peers={} hwm={}/{} hb={}/{} pending={} all={}}} "
      "gateway{{origins={} listen={}}} console{{origins={} listen={} on={} tank={} docs={}}} "
      "advertise={} domain={}",
      c.message.xsub_bind, c.message.xpub_bind, c.message.broker_id,
      peers(c.message.peers, &MessagePeer::xpub_endpoint, &MessagePeer::xsub_endpoint), c.message.snd_hwm,
      c.message.rcv_hwm, c.message.bind_aliases, c.service.frontend_bind, c.service.backend_bind,
      c.service.broker_id, peers(c.service.peers, &ServicePeer::broker_id, &ServicePeer::endpoint),
      c.service.snd_hwm, c.service.rcv_hwm, c.service.heartbeat_interval_ms, c.service.heartbeat_timeout_ms,
      c.service.pending_timeout_ms, c.service.max_pending, c.service.bind_all, c.action.frontend_bind,
      c.action.backend_bind, c.action.broker_id, peers(c.action.peers, &ActionPeer::broker_id, &ActionPeer::endpoint),
      c.action.snd_hwm, c.action.rcv_hwm, c.action.heartbeat_interval_ms, c.action.heartbeat_timeout_ms,
      c.action.pending_timeout_ms, c.action.bind_all, c.gateway.cors_origins, c.gateway.api_listen.to_string(),
      c.console.cors_origins, c.console.listen.to_string(), c.console.console_enabled, c.console.tank_enabled,
      c.console.docs_enabled, c.advertise_host.value_or("<absent>"), c.domain_id);
}

namespace {

using Args = std::vector<std::string>;

// Used for the well-formed literals in the rows below; it has no handling of its own for text that
// doesn't parse.
SocketAddress addr(std::string_view text) { return SocketAddress::parse(text).value(); }

// A parse that must yield a configuration.
KorvaneConfig config_of(const Args& args) {
  auto parsed = parse_korvane_config(args);
  // ADD_FAILURE records the failure without returning, which the fatal ASSERT macros can't do in a
  // function that returns a value.
  if (!parsed) ADD_FAILURE() << fmt::format("{}: {}", args, parsed.error().chain());
  // After a failed parse the caller still gets a default configuration, so a table loop can go on
  // to its next row. The test has already been marked as failed by then, even if that default
  // happens to equal what the row expects.
  if (!parsed || !std::holds_alternative<KorvaneConfig>(*parsed)) return {};
  return std::get<KorvaneConfig>(*parsed);
}

TEST(BrokerCommandLine, EmptyArgumentListGivesTheDocumentedDefaults) {
  const KorvaneConfig c = config_of({});
  // This shows only that parsing nothing changes nothing. The literal values below are what pin
  // the defaults themselves: a changed default would alter both sides of this comparison and pass
  // unnoticed.
  EXPECT_EQ(c, KorvaneConfig{});
  // Pointers let one loop check all six binds. Port 0 leaves the choice of a free port to the
  // operating system, as the usage text says.
  for (const std::string* bind : {&c.message.xsub_bind, &c.message.xpub_bind, &c.service.frontend_bind,
                                  &c.service.backend_bind, &c.action.frontend_bind, &c.action.backend_bind}) {
    EXPECT_EQ(*bind, "tcp://0.0.0.0:0");
  }
  EXPECT_EQ(c.message.snd_hwm, 8);
  EXPECT_EQ(c.message.rcv_hwm, 8);
  EXPECT_EQ(c.service.snd_hwm, 4);
  EXPECT_EQ(c.service.rcv_hwm, 4);
  EXPECT_EQ(c.action.snd_hwm, 8);
  EXPECT_EQ(c.action.rcv_hwm, 8);
  EXPECT_EQ(c.service.heartbeat_interval_ms, 2500u);
  // The timeout is three heartbeat intervals, 3 * 2500 = 7500, so a change to one default probably
  // calls for a look at the other.
  EXPECT_EQ(c.service.heartbeat_timeout_ms, 7500u);
  EXPECT_EQ(c.service.pending_timeout_ms, 5000u);
  EXPECT_EQ(c.service.max_pending, 64u);
  EXPECT_EQ(c.action.heartbeat_interval_ms, 2500u);
  EXPECT_EQ(c.action.heartbeat_timeout_ms, 7500u);
  EXPECT_EQ(c.action.pending_timeout_ms, 5000u);
  // The usage text speaks of a random id by default, but the parser leaves the ids empty, and an
  // explicit empty --broker-id gives the same result.
  EXPECT_TRUE(c.message.broker_id.empty() && c.service.broker_id.empty() && c.action.broker_id.empty());
  EXPECT_TRUE(c.message.peers.empty() && c.service.peers.empty() && c.action.peers.empty());
  EXPECT_TRUE(c.message.bind_aliases && c.service.bind_all && c.action.bind_all);
  EXPECT_EQ(c.gateway.api_listen.to_string(), "0.0.0.0:15570");
  EXPECT_EQ(c.console.listen.to_string(), "0.0.0.0:15570");
  EXPECT_TRUE(c.gateway.cors_origins.empty() && c.console.cors_origins.empty());
  EXPECT_TRUE(c.console.console_enabled && c.console.tank_enabled && c.console.docs_enabled);
  // Absent and empty are different states here: --advertise-host with an empty value yields a
  // present, empty string, which a row of the next table checks.
  EXPECT_FALSE(c.advertise_host.has_value());
  EXPECT_EQ(c.domain_id, 0u);
}

struct OptionCase {
  const char* name;
  Args args;
  // Each function edits a default configuration into the expected one. Since whole configurations
  // are compared, a row also fails when its option changes a field that the function doesn't
  // mention.
  std::function<void(KorvaneConfig&)> expect;  // applied to the defaults
};

// Rows with several options also pin the order of effect: arguments apply from left to right and a
// later one overwrites an earlier one, except for lists such as peers and origins, which grow. An
// option that needs a value takes the next argument whatever it looks like, so "--broker-id
// --tcp-only" sets the id and leaves the aliases on.
TEST(BrokerCommandLine, EveryOptionAndAliasSetsItsFields) {
  const OptionCase cases[] = {
      {"message_xsub_bind_gets_tcp", {"--message-xsub-bind", "0.0.0.0:5555"},
       [](KorvaneConfig& c) { c.message.xsub_bind = "tcp://0.0.0.0:5555"; }},
      {"xsub_bind_keeps_scheme", {"--xsub-bind", "ipc:///tmp/x"},
       [](KorvaneConfig& c) { c.message.xsub_bind = "ipc:///tmp/x"; }},
      {"pub_bind_alias", {"--pub-bind", "0.0.0.0:5555"},
       [](KorvaneConfig& c) { c.message.xsub_bind = "tcp://0.0.0.0:5555"; }},
      {"message_xpub_bind", {"--message-xpub-bind", "127.0.0.1:1"},
       [](KorvaneConfig& c) { c.message.xpub_bind = "tcp://127.0.0.1:1"; }},
      {"xpub_bind_alias", {"--xpub-bind", "inproc://x"}, [](KorvaneConfig& c) { c.message.xpub_bind = "inproc://x"; }},
      {"sub_bind_alias_empty_value", {"--sub-bind", ""}, [](KorvaneConfig& c) { c.message.xpub_bind = "tcp://"; }},
      {"message_snd_hwm_negative", {"--message-snd-hwm", "-5"}, [](KorvaneConfig& c) { c.message.snd_hwm = -5; }},
      {"message_rcv_hwm_plus", {"--message-rcv-hwm", "+7"}, [](KorvaneConfig& c) { c.message.rcv_hwm = 7; }},
      {"message_snd_hwm_min", {"--message-snd-hwm", "-2147483648"},
       [](KorvaneConfig& c) { c.message.snd_hwm = -2147483647 - 1; }},
      {"broker_id_all_buses", {"--broker-id", "b1"},
       [](KorvaneConfig& c) { c.message.broker_id = c.service.broker_id = c.action.broker_id = "b1"; }},
      {"broker_id_takes_option_like_value", {"--broker-id", "--tcp-only"},
       [](KorvaneConfig& c) { c.message.broker_id = c.service.broker_id = c.action.broker_id = "--tcp-only"; }},
      {"broker_id_empty_overrides", {"--broker-id", "a", "--broker-id", ""}, [](KorvaneConfig&) {}},
      {"message_peers_in_order", {"--message-peer", "10.0.0.5:7000", "--message-peer", "host"},
       [](KorvaneConfig& c) {
         // The option gives the XPUB endpoint, and the XSUB port is one less: 7000 gives 6999. A
         // bare host gets XPUB port 15561 and so XSUB port 15560.
         c.message.peers = {{"tcp://10.0.0.5:7000", "tcp://10.0.0.5:6999"}, {"tcp://host:15561", "tcp://host:15560"}};
       }},
      {"service_frontend_bind", {"--service-frontend-bind", "0.0.0.0:1"},
       [](KorvaneConfig& c) { c.service.frontend_bind = "tcp://0.0.0.0:1"; }},
      {"service_backend_bind", {"--service-backend-bind", "tcp://0.0.0.0:2"},
       [](KorvaneConfig& c) { c.service.backend_bind = "tcp://0.0.0.0:2"; }},
      {"service_hwms", {"--service-snd-hwm", "3", "--service-rcv-hwm", "5"},
       [](KorvaneConfig& c) {
         // Send and receive get different numbers so that swapping the two fields would show.
         c.service.snd_hwm = 3;
         c.service.rcv_hwm = 5;
       }},
      {"service_timings",
       {"--service-heartbeat-interval-ms", "100", "--service-heartbeat-timeout-ms", "300",
        "--service-pending-timeout-ms", "18446744073709551615"},
       [](KorvaneConfig& c) {
         c.service.heartbeat_interval_ms = 100;
         c.service.heartbeat_timeout_ms = 300;
         // This is 2^64 - 1, the largest value a 64-bit field holds. The error table tries a value
         // one higher, on the action bus.
         c.service.pending_timeout_ms = 18446744073709551615u;
       }},
      {"service_max_pending_zero", {"--service-max-pending", "0"}, [](KorvaneConfig& c) { c.service.max_pending = 0; }},
      {"service_peers", {"--service-peer", "b2=tcp://10.0.0.2:15663", "--service-peer", "hostb"},
       [](KorvaneConfig& c) { c.service.peers = {{"tcp://10.0.0.2:15663", "b2"}, {"tcp://hostb:15663", ""}}; }},
      {"action_binds", {"--action-frontend-bind", "0.0.0.0:3", "--action-backend-bind", "0.0.0.0:4"},
       [](KorvaneConfig& c) {
         c.action.frontend_bind = "tcp://0.0.0.0:3";
         c.action.backend_bind = "tcp://0.0.0.0:4";
       }},
      {"action_hwms", {"--action-snd-hwm", "1", "--action-rcv-hwm", "2"},
       [](KorvaneConfig& c) {
         c.action.snd_hwm = 1;
         c.action.rcv_hwm = 2;
       }},
      {"action_timings",
       {"--action-heartbeat-interval-ms", "10", "--action-heartbeat-timeout-ms", "20", "--action-pending-timeout-ms",
        "30"},
       [](KorvaneConfig& c) {
         c.action.heartbeat_interval_ms = 10;
         c.action.heartbeat_timeout_ms = 20;
         c.action.pending_timeout_ms = 30;
       }},
      {"action_peers", {"--action-peer", "b=tcp://h:1", "--action-peer", "h"},
       [](KorvaneConfig& c) { c.action.peers = {{"tcp://h:1", "b"}, {"tcp://h:15665", ""}}; }},
      {"shared_snd_hwm_then_specific", {"--snd-hwm", "16", "--message-snd-hwm", "2"},
       [](KorvaneConfig& c) {
         // The shared option first writes 16 to all three buses, then the specific one replaces
         // the message value with 2. The next row swaps the order, and 16 wins everywhere.
         c.message.snd_hwm = 2;
         c.service.snd_hwm = c.action.snd_hwm = 16;
       }},
      {"specific_then_shared_snd_hwm", {"--message-snd-hwm", "2", "--snd-hwm", "16"},
       [](KorvaneConfig& c) { c.message.snd_hwm = c.service.snd_hwm = c.action.snd_hwm = 16; }},
      {"shared_rcv_hwm", {"--rcv-hwm", "9"},
       [](KorvaneConfig& c) { c.message.rcv_hwm = c.service.rcv_hwm = c.action.rcv_hwm = 9; }},
      {"shared_heartbeat_interval_then_service", {"--heartbeat-interval-ms", "1000", "--service-heartbeat-interval-ms",
                                                  "200"},
       [](KorvaneConfig& c) {
         // The shared interval reaches the service and action buses only. Both get 1000 first,
         // then 200 replaces the service value.
         c.service.heartbeat_interval_ms = 200;
         c.action.heartbeat_interval_ms = 1000;
       }},
      {"shared_heartbeat_timeout", {"--heartbeat-timeout-ms", "9000"},
       [](KorvaneConfig& c) { c.service.heartbeat_timeout_ms = c.action.heartbeat_timeout_ms = 9000; }},
      {"tcp_only", {"--tcp-only"},
       [](KorvaneConfig& c) { c.message.bind_aliases = c.service.bind_all = c.action.bind_all = false; }},
      {"domain_id_plus", {"--domain-id", "+7"}, [](KorvaneConfig& c) { c.domain_id = 7; }},
      {"domain_id_max", {"--domain-id", "4294967295"}, [](KorvaneConfig& c) { c.domain_id = 4294967295u; }},
      {"advertise_host", {"--advertise-host", "10.1.2.3"}, [](KorvaneConfig& c) { c.advertise_host = "10.1.2.3"; }},
      {"advertise_host_empty_is_present", {"--advertise-host", ""}, [](KorvaneConfig& c) { c.advertise_host = ""; }},
      {"no_discovery_changes_nothing", {"--no-discovery"}, [](KorvaneConfig&) {}},
      {"discovery_port_skips_value", {"--discovery-port", "--tcp-only"}, [](KorvaneConfig&) {}},
      {"discovery_addr_skips_value", {"--discovery-addr", "0.0.0.0"}, [](KorvaneConfig&) {}},
      {"api_listen_sets_both", {"--api-listen", "127.0.0.1:0"},
       [](KorvaneConfig& c) { c.gateway.api_listen = c.console.listen = addr("127.0.0.1:0"); }},
      {"listen_alias_ipv6", {"--listen", "[::]:15570"},
       [](KorvaneConfig& c) { c.gateway.api_listen = c.console.listen = addr("[::]:15570"); }},
      {"cors_origins_append", {"--cors-origin", "http://a", "--cors-origin", ""},
       [](KorvaneConfig& c) { c.gateway.cors_origins = {"http://a", ""}; }},
      {"no_console_then_console_listen", {"--no-console", "--console-listen", "0.0.0.0:9000"},
       [](KorvaneConfig& c) { c.gateway.api_listen = c.console.listen = addr("0.0.0.0:9000"); }},
      {"console_listen_then_no_console", {"--console-listen", "0.0.0.0:9000", "--no-console"},
       [](KorvaneConfig& c) {
         c.gateway.api_listen = c.console.listen = addr("0.0.0.0:9000");
         // Order matters for this pair: --no-console counts here because it comes last. In the row
         // above, --console-listen follows it and the console ends up enabled again.
         c.console.console_enabled = false;
       }},
      {"no_tank_no_docs", {"--no-tank", "--no-docs"},
       [](KorvaneConfig& c) { c.console.tank_enabled = c.console.docs_enabled = false; }},
      {"console_cors_origin", {"--console-cors-origin", "http://c"},
       [](KorvaneConfig& c) { c.console.cors_origins = {"http://c"}; }},
  };
  for (const OptionCase& row : cases) {
    // Built anew for each row, so no edit carries over into the next one.
    KorvaneConfig expected;
    row.expect(expected);
    EXPECT_EQ(config_of(row.args), expected) << row.name;
  }
}

struct ErrorCase {
  const char* name;
  Args args;
  // The outermost level names the option and usually repeats the value as typed; deeper levels
  // give the cause. The bad message peer port has three: the option, the port 70000, then the
  // number being too large.
  std::vector<std::string> levels;  // outermost first
};

// Names must match exactly, so other letter case, shortened names and "--name=value" all count as
// unknown. The walk stops at the first failure: "--bogus --snd-hwm x" reports only --bogus.
TEST(BrokerCommandLine, EachFailureHasItsMessageAndCause) {
  const ErrorCase cases[] = {
      {"unknown", {"--bogus"}, {"unknown argument: --bogus (try --help)"}},
      {"joined_value", {"--broker-id=abc"}, {"unknown argument: --broker-id=abc (try --help)"}},
      {"letter_case", {"--TCP-only"}, {"unknown argument: --TCP-only (try --help)"}},
      {"abbreviation", {"--tcp"}, {"unknown argument: --tcp (try --help)"}},
      {"positional", {"--tcp-only", "extra"}, {"unknown argument: extra (try --help)"}},
      {"first_failure_wins", {"--bogus", "--snd-hwm", "x"}, {"unknown argument: --bogus (try --help)"}},
      {"missing_value", {"--cors-origin"}, {"--cors-origin requires a value"}},
      {"missing_value_alias_as_typed", {"--tcp-only", "--listen"}, {"--listen requires a value"}},
      {"deprecated_without_value", {"--discovery-port"}, {"--discovery-port requires a value"}},
      {"i32_too_large", {"--message-snd-hwm", "2147483648"},
       {"invalid --message-snd-hwm: 2147483648", "number too large to fit in target type"}},
      {"i32_too_small", {"--rcv-hwm", "-2147483649"},
       {"invalid --rcv-hwm: -2147483649", "number too small to fit in target type"}},
      {"i32_empty", {"--snd-hwm", ""}, {"invalid --snd-hwm: ", "cannot parse integer from empty string"}},
      {"i32_lone_sign", {"--action-rcv-hwm", "+"}, {"invalid --action-rcv-hwm: +", "invalid digit found in string"}},
      {"i32_two_signs", {"--service-snd-hwm", "+-1"},
       {"invalid --service-snd-hwm: +-1", "invalid digit found in string"}},
      {"u64_negative", {"--service-max-pending", "-1"},
       {"invalid --service-max-pending: -1", "invalid digit found in string"}},
      {"u64_space", {"--heartbeat-timeout-ms", " 5"},
       {"invalid --heartbeat-timeout-ms:  5", "invalid digit found in string"}},
      {"u64_too_large", {"--action-pending-timeout-ms", "18446744073709551616"},
       {"invalid --action-pending-timeout-ms: 18446744073709551616", "number too large to fit in target type"}},
      {"domain_id_negative", {"--domain-id", "-1"}, {"invalid --domain-id", "invalid digit found in string"}},
      {"domain_id_too_large", {"--domain-id", "4294967296"},
       {"invalid --domain-id", "number too large to fit in target type"}},
      {"address_host_name", {"--api-listen", "localhost:15570"},
       {"invalid --api-listen localhost:15570", "invalid socket address syntax"}},
      {"address_ipv6_without_brackets", {"--console-listen", "::1:80"},
       {"invalid --console-listen ::1:80", "invalid socket address syntax"}},
      {"address_port_out_of_range", {"--listen", "0.0.0.0:65536"},
       {"invalid --listen 0.0.0.0:65536", "invalid socket address syntax"}},
      {"address_without_port", {"--api-listen", "0.0.0.0"},
       {"invalid --api-listen 0.0.0.0", "invalid socket address syntax"}},
      {"message_peer_without_port", {"--message-peer", "tcp://host"},
       {"invalid --message-peer tcp://host", "peer XPUB endpoint missing port"}},
      {"message_peer_not_tcp", {"--message-peer", "ipc:///tmp/x"},
       {"invalid --message-peer ipc:///tmp/x", "message peer must be tcp://\u2026, got ipc:///tmp/x"}},
      {"message_peer_bad_port", {"--message-peer", "tcp://host:70000"},
       {"invalid --message-peer tcp://host:70000", "invalid peer XPUB port: 70000",
        "number too large to fit in target type"}},
  };
  for (const ErrorCase& row : cases) {
    auto parsed = parse_korvane_config(row.args);
    // Fatal, because reading error() from a result that holds a value is undefined behaviour.
    ASSERT_FALSE(parsed.has_value()) << row.name;
    EXPECT_EQ(parsed.error().levels(), row.levels) << row.name;
  }
}

// Help wins even where it stands in the place of a value, as in "--broker-id --help", and even
// after an argument that would stop the walk, as in "--bogus --help". A parser that looked for
// help only while walking from left to right would fail these rows.
TEST(BrokerCommandLine, HelpAnywhereWinsOverEverythingElse) {
  const Args lists[] = {
      {"--help"}, {"-h"}, {"--broker-id", "--help"}, {"--bogus", "--help"}, {"--broker-id", "-h"},
      {"--snd-hwm", "x", "--peer", "a:1", "-h"},
  };
  // Counts resolver calls. The last list contains --peer, yet the count must stay 0, so asking for
  // help never sets off a lookup of peers.
  int resolved = 0;
  const ApiPeerResolver count = [&](KorvaneConfig&, const std::vector<std::string>&) -> errors::Result<void> {
    ++resolved;
    return {};
  };
  for (const Args& args : lists) {
    auto parsed = parse_korvane_config(args, count);
    ASSERT_TRUE(parsed.has_value()) << fmt::format("{}", args);
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(*parsed)) << fmt::format("{}", args);
  }
  EXPECT_EQ(resolved, 0);
  // Only the exact spellings --help and -h count; these are refused like other unknown arguments.
  for (const char* near_miss : {"--HELP", "-help", "--help=1", "-H"}) {
    EXPECT_FALSE(parse_korvane_config({near_miss}).has_value()) << near_miss;
  }
}

TEST(BrokerCommandLine, ApiPeersAreResolvedInOrderAfterTheWalk) {
  std::vector<std::string> seen;
  // Records how many message peers were already in the configuration when the resolver ran, which
  // tells whether the walk had finished by then.
  std::size_t explicit_peers_at_call = 0;
  const ApiPeerResolver resolve = [&](KorvaneConfig& c, const std::vector<std::string>& peers) -> errors::Result<void> {
    seen = peers;
    explicit_peers_at_call = c.message.peers.size();
    // The resolver edits the configuration in place. Its peer is appended, so it lands behind
    // those given with --message-peer.
    c.message.peers.push_back({"tcp://resolved:2", "tcp://resolved:1"});
    return {};
  };
  // The --message-peer stands between the two --peer options. Both --peer values must still arrive
  // in one list, in order and unchanged, down to the scheme and the trailing slash.
  auto parsed = parse_korvane_config({"--peer", "a:1", "--message-peer", "m:5", "--peer", "http://b:2/"}, resolve);
  // The streamed text is evaluated only when the assertion fails, so error() is not touched on a
  // good result.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().chain();
  EXPECT_EQ(seen, (std::vector<std::string>{"a:1", "http://b:2/"}));
  EXPECT_EQ(explicit_peers_at_call, 1u);
  const auto& peers = std::get<KorvaneConfig>(*parsed).message.peers;
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].xpub_endpoint, "tcp://m:5");
  EXPECT_EQ(peers[1].xpub_endpoint, "tcp://resolved:2");
}

TEST(BrokerCommandLine, ResolverFailureFailsTheParseAndRunsOnlyAfterASuccessfulWalk) {
  int calls = 0;
  const ApiPeerResolver fail = [&](KorvaneConfig&, const std::vector<std::string>& peers) -> errors::Result<void> {
    ++calls;
    // Each context() wraps the error in a new outer level, so the one added last is what message()
    // returns below. front() relies on the resolver being called with at least one peer.
    return std::unexpected(errors::Error("discover GET failed")
                               .context("resolve peer from API http://" + peers.front())
                               .context("invalid --peer " + peers.front()));
  };
  auto failed = parse_korvane_config({"--peer", "a:1"}, fail);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "invalid --peer a:1");
  EXPECT_EQ(calls, 1);

  // Although --peer comes first, the bad argument after it decides the outcome: the resolver isn't
  // reached and the count stays at 1.
  auto walk_failed = parse_korvane_config({"--peer", "a:1", "--bogus"}, fail);
  ASSERT_FALSE(walk_failed.has_value());
  EXPECT_EQ(walk_failed.error().message(), "unknown argument: --bogus (try --help)");
  // Without --peer the resolver isn't called at all, so even one that would fail can't spoil the
  // parse.
  EXPECT_TRUE(parse_korvane_config({"--tcp-only"}, fail).has_value());
  EXPECT_EQ(calls, 1);
}

// A --peer that nothing can resolve is an error, not silently dropped, and carries the same outer
// message as a failed lookup.
TEST(BrokerCommandLine, WithoutAResolverPeerIsRefused) {
  auto parsed = parse_korvane_config({"--peer", "10.0.0.5:15570"});
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), "invalid --peer 10.0.0.5:15570");
}

TEST(BrokerCommandLine, DeprecatedDiscoveryOptionsWarnAndChangeNothing) {
  using common::log::Level;
  // Has to exist before the parse whose warnings it is to collect.
  test_support::LogCapture capture;
  // Both values are consumed along with their options; otherwise "9999" and "x" would be refused
  // as unknown arguments.
  EXPECT_EQ(config_of({"--discovery-port", "9999", "--discovery-addr", "x"}), KorvaneConfig{});
  const std::string tail = " is deprecated: UDP discovery was removed; use --api-listen and GET /api/v1/discover";
  EXPECT_TRUE(capture.find(test_support::LogCapture::line(Level::Warn, "korvane::broker::parse_config",
                                                          "--discovery-port" + tail)));
  EXPECT_TRUE(capture.find(test_support::LogCapture::line(Level::Warn, "korvane::broker::parse_config",
                                                          "--discovery-addr" + tail)));
  // One warning for each option and no other entry.
  EXPECT_EQ(capture.entries().size(), 2u);

  // The missing value is found before the warning is logged, so a failed parse leaves nothing in
  // the log.
  test_support::LogCapture without_value;
  EXPECT_FALSE(parse_korvane_config({"--discovery-port"}).has_value());
  EXPECT_TRUE(without_value.entries().empty());
}

// Arguments are dropped up to the first one that begins with a dash, and a lone "-" is enough.
// From there on everything is kept, so the "x" after --tcp-only stays for the parser to judge. A
// list without a dash comes back empty.
TEST(BrokerCommandLine, StripRuntimeArgvDropsLeadingNonOptions) {
  const struct {
    Args in;
    Args out;
  } cases[] = {
      {{"korvane.broker", "", "--tcp-only", "x"}, {"--tcp-only", "x"}},
      {{"a", "b", ""}, {}},
      {{}, {}},
      {{"-", "a"}, {"-", "a"}},
      {{"--x", "y", "--z"}, {"--x", "y", "--z"}},
  };
  for (const auto& row : cases) EXPECT_EQ(strip_runtime_argv(row.in), row.out) << fmt::format("{}", row.in);
}

// The text starts right after the opening parenthesis and ends with a line break, and both count
// in the comparison. Nothing ties it to the parser, so a new option or a changed default has to be
// written here and in the usage text by hand.
constexpr std::string_view kExpectedUsage =
    R"usage(korvane broker — start all ZeroMQ buses + API gateway + Web console in one process

Usage:
  python -m korvane.broker [options]

Defaults:
  message / service / action TCP binds: 0.0.0.0:0 (OS assigns free ports)
  API listen 0.0.0.0:15570 (WS /ws + discover REST + embedded Web UI)
  console  same port as API (use --no-console to disable UI; discover still on API)

Message options:
  --message-xsub-bind ADDR       Publisher bind (default tcp://0.0.0.0:0; alias: --xsub-bind)
  --message-xpub-bind ADDR       Subscriber bind (default tcp://0.0.0.0:0; alias: --xpub-bind)
  --message-snd-hwm N            Message send HWM
  --message-rcv-hwm N            Message receive HWM
  --broker-id ID                 Hop-path id for message/service/action federation (default: random UUID)
  --message-peer tcp://HOST:XPUB Peer broker XPUB (advanced; XSUB = XPUB port - 1)
  --peer HOST:PORT               Federation peer via API listen (GET /api/v1/discover; repeatable)

Service options:
  --service-frontend-bind ADDR   Client (REQ) bind (default :0)
  --service-backend-bind ADDR    Worker (DEALER) bind (default :0)
  --service-snd-hwm / --service-rcv-hwm N
  --service-heartbeat-interval-ms N
  --service-heartbeat-timeout-ms N
  --service-pending-timeout-ms N     NO_WORKER timeout for queued requests
  --service-max-pending N            Max queued requests before NO_WORKER
  --service-peer [ID=]tcp://HOST:BE  Peer service backend (advanced; optional ID=)

Action options:
  --action-frontend-bind ADDR    Client (DEALER) bind (default :0)
  --action-backend-bind ADDR     Worker (DEALER) bind (default :0)
  --action-snd-hwm / --action-rcv-hwm N
  --action-heartbeat-interval-ms N
  --action-heartbeat-timeout-ms N
  --action-pending-timeout-ms N  NO_WORKER timeout for queued goals
  --action-peer [ID=]tcp://HOST:BE  Peer action backend (advanced; optional ID=)

Shared bus options:
  --snd-hwm / --rcv-hwm N        Apply HWM to message + service + action
  --heartbeat-interval-ms N      Apply to service + action
  --heartbeat-timeout-ms N       Apply to service + action
  --tcp-only                     Bind TCP only (skip inproc/ipc aliases)

Discovery / advertise:
  --domain-id N                  Soft label returned in /api/v1/discover (default: 0)
  --advertise-host HOST          Host clients should connect to (default: inferred)
  --no-discovery                 Compatibility no-op (UDP announce removed)

API options:
  --api-listen HOST:PORT         API listen (aliases: --listen, --console-listen)
  --cors-origin ORIGIN           Allowed browser origin (repeatable)

Console options:
  --console-listen HOST:PORT     Alias of --api-listen (single-port UI + API)
  --no-console                   Do not start the Web console UI
  --no-tank                      Hide tank demo in console; reject /api/v1/tank/session
  --no-docs                      Hide docs sidebar in console (shown by default)
  --console-cors-origin ORIGIN   Allow browser origin (repeatable)

--help, -h                     Show this help

Clients: GET http://HOST:15570/api/v1/discover then connect to returned ZMQ endpoints.
)usage";

// Compares every character, so a change in spacing or alignment fails too.
TEST(BrokerCommandLine, UsageTextIsExact) { EXPECT_EQ(usage_text(), kExpectedUsage); }

}  // namespace
}  // namespace korvane::broker::parse_config
