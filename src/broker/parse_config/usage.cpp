/*
 * Holds the help text as one raw string literal and hands out a view of it. Line breaks, blanks
 * and quotes reach the user just as they are typed, so an indent added for the sake of the code
 * would show in the output. Nothing is filled in at run time: the API port 15570 and the other
 * defaults are typed by hand and have to be kept in step with the configuration's defaults. The
 * literal ends only at its own delimiter, so parentheses and quotes in the text need no escapes.
 */
#include "broker/parse_config/usage.hpp"

namespace korvane::broker::parse_config {

namespace {

// Some accepted aliases (--pub-bind, --sub-bind, --discovery-port,
// --discovery-addr) are left out on purpose: they exist for old scripts.
constexpr std::string_view kUsage = R"usage(korvane broker — start all ZeroMQ buses + API gateway + Web console in one process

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

}  // namespace

// The view refers to a literal with static storage, so it stays valid for the whole run and
// callers neither copy nor free it. Its length is fixed at compile time. Some options stand in the
// text twice, such as --console-listen, once as an alias under the API options and once under the
// console options; a change to one of them has to be made in both places.
std::string_view usage_text() { return kUsage; }

}  // namespace korvane::broker::parse_config
