// Executor: the main loop of one or more nodes. It owns every socket through
// which bus traffic reaches node callbacks (SUB sockets, service and action
// workers, one action client) and the timers, and drives them in rounds:
// heartbeats and queued replies out, due timers, one poll, dispatch of every
// readable socket, replies and timers again (round.hpp).
//
// ExecutorHandle shares one executor between threads behind one mutex, and
// one thread at a time runs a round: the caller of spin or spin_once, or the
// background thread of start. A thread that wants a round while another runs
// one waits for it to end; a thread that wants the mutex for anything else
// wakes the round's poll and is let in at once. Callbacks that run on the
// round's own thread run with the mutex released, so they may create and
// destroy subscriptions, servers and timers, or stop the executor, without
// deadlock. Threads are joined outside the mutex.
//
// Each node on an executor has a SUB socket for its message endpoint (one
// socket per endpoint text), and each subscription is served by the socket
// it was made through, so a callback runs once per message its broker
// delivers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "errors/bus_error.hpp"
#include "runtime/callback_group.hpp"
#include "runtime/handlers.hpp"
#include "runtime/high_water_mark.hpp"
#include "runtime/run_flag.hpp"
#include "runtime/worker_pool.hpp"

namespace korvane::runtime {

// The executor's own state (executor_state.hpp): the registrations, timers
// and replies that only the runtime's own files need to see.
struct ExecutorState;

// What one owner (a node) registered with an executor, released together.
struct OwnedRegistrations {
  std::vector<std::uint64_t> subscriptions;
  std::vector<std::uint64_t> services;
  std::vector<std::uint64_t> action_servers;
  std::vector<std::uint64_t> timers;
};

// The operations on one executor. Reached through ExecutorHandle::lock, so
// every call runs with the handle's mutex held.
class Executor {
 public:
  std::expected<void, errors::BusError> connect_subscriber(std::optional<std::string> endpoint);
  // Served by the SUB socket of `endpoint`, or by the first one without.
  std::expected<std::uint64_t, errors::BusError> subscribe(const std::string& topic, TopicCallback callback,
                                                          CallbackGroup group,
                                                          std::optional<std::string> endpoint = std::nullopt);
  std::expected<void, errors::BusError> destroy_subscription(std::uint64_t id);
  std::expected<void, errors::BusError> set_stream_hwm(std::int32_t snd, std::int32_t rcv);

  // Workers are registered through ExecutorHandle, which creates them
  // without the lock.
  std::expected<void, errors::BusError> destroy_service(std::uint64_t id);
  std::expected<void, errors::BusError> destroy_action_server(std::uint64_t id);
  std::expected<void, errors::BusError> connect_action_client(std::optional<std::string> endpoint);

  void resend_worker_ready();
  void sync_worker_registrations();

  // A period too long for the clock saturates: such a timer never fires.
  std::expected<std::uint64_t, errors::BusError> create_timer(std::chrono::nanoseconds period,
                                                             TimerCallback callback, CallbackGroup group);
  std::expected<void, errors::BusError> cancel_timer(std::uint64_t id);

  // Removes all of it, also while started (workers say "DISCONNECT"); ids
  // that are gone already are passed over. Nothing of it is polled or fired
  // from the next round on.
  void release(const OwnedRegistrations& owned);

  std::expected<void, errors::BusError> prepare_for_spin();

  // The heartbeat interval of workers registered from now on (2500 ms).
  void set_heartbeat_ms(std::uint64_t ms);

  const std::shared_ptr<zmq::context_t>& context() const;
  const std::shared_ptr<RunFlag>& running() const;
  const std::optional<WorkerPool>& worker_pool() const;
  HighWaterMark message_hwm() const;
  HighWaterMark service_hwm() const;
  HighWaterMark action_hwm() const;
  bool closed() const;
  bool started() const;

  // Over state that only the runtime's own files can make.
  explicit Executor(ExecutorState& state) : state_(state) {}

 private:
  friend class ExecutorHandle;
  ExecutorState& state_;
};

class ExecutorHandle {
 public:
  // Access to the executor while the guard lives.
  class Guard {
   public:
    Executor* operator->() const { return &executor_; }
    Executor& operator*() const { return executor_; }

   private:
    friend class ExecutorHandle;
    Guard(std::unique_lock<std::mutex> lock, ExecutorState& state) : lock_(std::move(lock)), executor_(state) {}
    std::unique_lock<std::mutex> lock_;
    mutable Executor executor_;
  };

  // Never fails: C++ mutexes do not poison; the error path is kept for
  // callers written against it.
  std::expected<Guard, errors::BusError> lock() const;

  // A new worker says "READY" and waits up to its bound for a broker to take
  // it. It is created between two holds of the lock, never under it, so that
  // the executor's other nodes go on meanwhile; refused when the executor is
  // closed or started at either hold. The id is used up either way. Not to
  // be called while this thread holds the lock.
  std::expected<std::uint64_t, errors::BusError> register_service(std::string name, ServiceHandler handler,
                                                                  CallbackGroup group,
                                                                  std::optional<std::string> endpoint = std::nullopt,
                                                                  std::optional<std::string> identity = std::nullopt,
                                                                  std::optional<HighWaterMark> hwm = std::nullopt) const;
  std::expected<std::uint64_t, errors::BusError> register_action(std::string name, BatchActionHandler handler,
                                                                 CallbackGroup group,
                                                                 std::optional<std::string> endpoint = std::nullopt,
                                                                 std::optional<std::string> identity = std::nullopt,
                                                                 std::optional<HighWaterMark> hwm = std::nullopt) const;
  std::expected<std::uint64_t, errors::BusError> register_action_live(
      std::string name, LiveActionHandler handler, CallbackGroup group,
      std::optional<std::string> endpoint = std::nullopt, std::optional<std::string> identity = std::nullopt,
      std::optional<HighWaterMark> hwm = std::nullopt) const;

  // Rounds of 250 ms on the calling thread until a stop is requested on
  // `running`; none at all when one was requested before (run_flag.hpp).
  std::expected<void, errors::BusError> spin() const;
  // One round; none waits 250 ms, zero polls without waiting.
  std::expected<bool, errors::BusError> spin_once(std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const;
  // Rounds on a background thread until a stop is requested on `running`.
  std::expected<void, errors::BusError> start() const;
  // Ends the rounds, joins the background thread, says "DISCONNECT" for every
  // worker (after start as well) and closes the executor for good.
  std::expected<void, errors::BusError> stop() const;
  // Joins the background thread; `started` stays set.
  std::expected<void, errors::BusError> wait() const;

  struct Shared;  // executor.cpp

 private:
  enum class WorkerKind { Service, Action, LiveAction };
  // One register operation; `create` makes the worker from the plan taken
  // under the lock (executor_registrations.cpp).
  template <class Create>
  std::expected<std::uint64_t, errors::BusError> register_worker(WorkerKind kind, std::optional<std::string> endpoint,
                                                                 std::optional<HighWaterMark> hwm,
                                                                 Create create) const;

  friend std::expected<ExecutorHandle, errors::BusError> make_executor(std::shared_ptr<zmq::context_t>,
                                                                      std::optional<WorkerPool>);
  explicit ExecutorHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

std::expected<ExecutorHandle, errors::BusError> make_executor(std::shared_ptr<zmq::context_t> context,
                                                             std::optional<WorkerPool> pool);

struct SingleThreadedExecutor {
  static std::expected<ExecutorHandle, errors::BusError> create();
  static std::expected<ExecutorHandle, errors::BusError> with_context(std::shared_ptr<zmq::context_t> context);
};

struct MultiThreadedExecutor {
  // n = 0 runs one worker thread.
  static std::expected<ExecutorHandle, errors::BusError> create(std::size_t threads);
  static std::expected<ExecutorHandle, errors::BusError> with_context(std::shared_ptr<zmq::context_t> context,
                                                                     std::size_t threads);
};

}  // namespace korvane::runtime
