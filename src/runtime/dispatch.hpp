// What an executor's round does with its sockets: turns one readable socket
// into callbacks run within their groups, announces reconnected workers and
// sends the worker heartbeats (replies go through reply_outbox.hpp). Only the
// thread that runs the round calls these; every failure is logged and drops
// one message.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "runtime/registrations.hpp"
#include "runtime/reply_queue.hpp"
#include "runtime/timers.hpp"
#include "runtime/worker_pool.hpp"

namespace korvane::runtime {

struct DispatchContext {
  const ReplySender& replies;
  const std::optional<WorkerPool>& pool;
  // Runs a job within its group: on the pool, or inline once the round has
  // let go of the executor.
  const JobSink& sink;
};

// Receives one message from the readable registration and handles it; a
// SUB socket's message runs the callbacks subscribed through that socket.
void dispatch_registration(Registration& registration, const DispatchContext& context);

// Reads the connection events of a worker whose monitor is readable, and
// says "READY" again when the worker connected anew: a broker that restarted
// on the same address knows nothing of it until then.
void dispatch_connection_events(Registration& registration);

// Sends the "READY" that a worker owes (registrations.hpp), where its socket
// takes it now.
void send_owed_ready(std::vector<Registration>& registrations, Instant now);

// Sends "HEARTBEAT" for every worker whose interval has passed at `now`.
void tick_heartbeats(std::vector<Registration>& registrations, Instant now);

}  // namespace korvane::runtime
