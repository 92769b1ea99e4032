// What an executor holds, for the runtime's own files: the poll set that its
// rounds work on, the workers still staged, the counters and the settings.
// Everything here is guarded by the executor's mutex (executor.hpp); the
// poll set is touched only by the thread that holds the round, or by an
// operation under the mutex between the steps of a round.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "runtime/executor_limits.hpp"
#include "runtime/high_water_mark.hpp"
#include "runtime/registrations.hpp"
#include "runtime/reply_outbox.hpp"
#include "runtime/reply_queue.hpp"
#include "runtime/run_flag.hpp"
#include "runtime/socket_watch.hpp"
#include "runtime/timers.hpp"
#include "runtime/worker_pool.hpp"

namespace korvane::runtime {

// The sockets a round polls and dispatches, in poll order, the timers it
// fires and the replies on their way out. One object, owned by the
// executor for its whole life: whoever runs a round works on this.
struct PollSet {
  Registrations registrations;
  std::vector<Timer> timers;  // a cancelled one goes at once
  ReplyReceiver queued_replies;
  ReplyOutbox outbox;
  std::shared_ptr<Waker> waker;
  SocketWatch watch;
  // Reused by every wait, so that a round allocates nothing for it.
  SocketWatch::Ready ready;
  std::vector<std::uint64_t> want_room;
  // When the next worker heartbeat falls due (none: the time point's max),
  // as of the registration list's generation `heartbeats_of`; a round walks
  // the workers for heartbeats only then.
  Instant next_heartbeat{};
  std::uint64_t heartbeats_of = ~std::uint64_t{0};
  // Whether a worker may owe "READY" (registrations.hpp); a round walks the
  // workers for it only then, and keeps the sockets of those that still owe
  // it in `owing`.
  bool ready_may_be_owed = false;
  std::vector<std::uint64_t> owing;
  // Callbacks of requests taken while a callback of the round's own thread
  // waited on a service call (Round::hold): they run, in order, before any
  // later ones.
  std::vector<Job> deferred;
};

struct ExecutorState {
  ExecutorState(std::shared_ptr<zmq::context_t> context, std::optional<WorkerPool> pool);

  // What closing leaves to be released by the caller, outside the mutex:
  // the last pool copy joins workers whose callbacks may wait for it.
  struct Released {
    std::vector<Registration> registrations;
    std::vector<ServiceRegistration> services;
    std::vector<ActionRegistration> actions;
    std::optional<ActionClientRegistration> action_client;
    std::vector<Timer> timers;
    std::optional<WorkerPool> pool;
  };
  // Says "DISCONNECT" for the workers (unless started) and closes for good.
  Released close_down();

  std::shared_ptr<zmq::context_t> context;
  PollSet poll_set;
  std::vector<ServiceRegistration> pending_services;
  std::vector<ActionRegistration> pending_actions;
  std::optional<ActionClientRegistration> action_client;
  ReplySender reply_sender;
  std::optional<WorkerPool> pool;
  // Rounds go on while set; shared with shutdown handles.
  std::shared_ptr<RunFlag> running;
  std::uint64_t heartbeat_ms = kDefaultHeartbeatMs;
  HighWaterMark message_hwm{8, 8};
  // Whether message_hwm was given (set_stream_hwm); until then the stream's
  // SUB sockets receive with at least kMinSubscriberReceiveHwm.
  bool message_hwm_given = false;
  HighWaterMark service_hwm{4, 4};
  HighWaterMark action_hwm{8, 8};
  std::uint64_t next_timer_id = 1;
  std::uint64_t next_subscription_id = 1;
  std::uint64_t next_service_id = 1;
  std::uint64_t next_action_id = 1;
  std::optional<std::thread> background;
  bool started = false;
  bool closed = false;
};

}  // namespace korvane::runtime
