// What an executor's round does with its sockets: turns one readable socket
// into callbacks run within their groups, announces reconnected workers and
// sends the worker heartbeats (replies go through reply_outbox.hpp). Only the
// thread that runs the round calls these; every failure is logged and drops
// one message.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/registrations.hpp"
#include "runtime/reply_queue.hpp"
#include "runtime/socket_watch.hpp"
#include "runtime/timers.hpp"
#include "runtime/worker_pool.hpp"

namespace korvane::runtime {

struct DispatchContext {
  const ReplySender& replies;
  const std::optional<WorkerPool>& pool;
  // Runs a job within its group: on the pool, or inline once the round has
  // let go of the executor.
  const JobSink& sink;
  // The executor, as a service call waiting inside one of its callbacks
  // names it (nested_calls.hpp).
  const void* executor = nullptr;
};

// What one receive took from a registration's socket.
enum class Taken {
  Message,  // one message, handled or dropped as malformed
  Nothing,  // none waits (EAGAIN): the socket signals the next one
  Failed,   // the receive failed otherwise; logged
};

// Receives one message from the registration's socket without waiting and
// handles it; a SUB socket's message runs the callbacks subscribed through
// that socket.
Taken dispatch_registration(Registration& registration, const DispatchContext& context);

// Reads the connection events of a worker whose monitor is readable, and
// says "READY" again when the worker connected anew: a broker that restarted
// on the same address knows nothing of it until then. Whatever is sent is
// told to `watch`.
void dispatch_connection_events(Registration& registration, SocketWatch& watch);

// Sends the "READY" that a worker owes (registrations.hpp), where its socket
// takes it now; the watch keys of the workers that still owe it go into
// `owing`.
void send_owed_ready(Registrations& registrations, Instant now, SocketWatch& watch,
                     std::vector<std::uint64_t>& owing);

// Whether a worker's heartbeat, due every `interval` and sent `elapsed`
// after the one before, goes as "READY" because the broker may have
// dropped the worker meanwhile.
bool heartbeat_says_ready(std::chrono::milliseconds elapsed, std::chrono::milliseconds interval);

// Sends "HEARTBEAT" for every worker whose interval has passed at `now`, and
// returns when the next one falls due (the time point's max without workers).
// A worker that the broker may have dropped meanwhile says "READY" instead;
// `owes` is set when one of them could not.
Instant tick_heartbeats(Registrations& registrations, Instant now, SocketWatch& watch, bool& owes);

}  // namespace korvane::runtime
