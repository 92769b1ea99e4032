// What an executor's round does with its sockets: turns one readable socket
// into callbacks run within their groups, sends the replies handlers queued
// on any thread, and sends the worker heartbeats. Only the thread that runs
// the round calls these; every failure is logged and drops one message.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "runtime/registrations.hpp"
#include "runtime/reply_queue.hpp"
#include "runtime/timers.hpp"
#include "runtime/topic_callbacks.hpp"
#include "runtime/worker_pool.hpp"

namespace korvane::runtime {

// How long one flush of the reply queue may wait, in all, for sockets that
// cannot take a reply at once (the broker is away, or its queue is full).
inline constexpr std::chrono::milliseconds kReplyFlushBound{100};

// How long "READY" after a reconnection may wait for the socket to take it.
inline constexpr std::chrono::milliseconds kReconnectReadyBound{200};

struct DispatchContext {
  const TopicCallbackMap& topic_callbacks;
  const ReplySender& replies;
  const std::optional<WorkerPool>& pool;
  // Runs a job within its group: on the pool, or inline once the round has
  // let go of the executor.
  const JobSink& sink;
};

// Receives one message from the readable registration and handles it.
void dispatch_registration(Registration& registration, const DispatchContext& context);

// Reads the connection events of a worker whose monitor is readable, and
// says "READY" again when the worker connected anew: a broker that restarted
// on the same address knows nothing of it until then.
void dispatch_connection_events(Registration& registration);

// Sends every queued reply through the first worker of its name; replies
// for a worker that is gone are dropped. The wake-up is cleared by the poll
// that sees it, before this drains the queue, so no reply is missed.
void flush_reply_queue(std::vector<Registration>& registrations, ReplyReceiver& receiver);

// Sends "HEARTBEAT" for every worker whose interval has passed at `now`.
void tick_heartbeats(std::vector<Registration>& registrations, Instant now);

}  // namespace korvane::runtime
