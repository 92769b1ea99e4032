// Executor: the main loop of one or more nodes. It owns every socket through
// which bus traffic reaches node callbacks (SUB sockets, service and action
// workers, one action client) and the timers, and drives them in rounds:
// heartbeats and queued replies out, due timers, one poll, dispatch of every
// readable socket, replies and timers again.
//
// ExecutorHandle shares one executor between threads behind one mutex. A
// round holds the mutex only for its socket work: callbacks that run on the
// round's own thread run after it has let go, so they may create and destroy
// subscriptions, servers and timers, or stop the executor, without deadlock.
// Another thread that wants the mutex wakes the poll first, so it never waits
// for a poll to run out. Threads are joined outside the mutex.
//
// Several nodes on one executor share one SUB socket per message endpoint,
// so each subscription callback runs once per published message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "errors/bus_error.hpp"
#include "runtime/callback_group.hpp"
#include "runtime/handlers.hpp"
#include "runtime/high_water_mark.hpp"
#include "runtime/registrations.hpp"
#include "runtime/reply_queue.hpp"
#include "runtime/timers.hpp"
#include "runtime/topic_callbacks.hpp"
#include "runtime/worker_pool.hpp"

namespace korvane::runtime {

inline constexpr std::int64_t kDefaultSpinTimeoutMs = 250;
inline constexpr std::uint64_t kDefaultHeartbeatMs = 2500;

class ExecutorHandle;

// The state of one executor. Every member function expects the handle's
// mutex to be held by the caller (ExecutorHandle::lock).
class Executor {
 public:
  Executor(std::shared_ptr<zmq::context_t> context, std::optional<WorkerPool> pool);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  std::expected<void, errors::BusError> connect_subscriber(std::optional<std::string> endpoint);
  std::expected<std::uint64_t, errors::BusError> subscribe(const std::string& topic, TopicCallback callback,
                                                          CallbackGroup group);
  std::expected<void, errors::BusError> destroy_subscription(std::uint64_t id);
  std::expected<void, errors::BusError> set_stream_hwm(std::int32_t snd, std::int32_t rcv);

  std::expected<std::uint64_t, errors::BusError> register_service(std::string name, ServiceHandler handler,
                                                                  CallbackGroup group,
                                                                  std::optional<std::string> endpoint = std::nullopt,
                                                                  std::optional<std::string> identity = std::nullopt,
                                                                  std::optional<HighWaterMark> hwm = std::nullopt);
  std::expected<void, errors::BusError> destroy_service(std::uint64_t id);
  std::expected<std::uint64_t, errors::BusError> register_action(std::string name, BatchActionHandler handler,
                                                                 CallbackGroup group,
                                                                 std::optional<std::string> endpoint = std::nullopt,
                                                                 std::optional<std::string> identity = std::nullopt,
                                                                 std::optional<HighWaterMark> hwm = std::nullopt);
  std::expected<std::uint64_t, errors::BusError> register_action_live(
      std::string name, LiveActionHandler handler, CallbackGroup group,
      std::optional<std::string> endpoint = std::nullopt, std::optional<std::string> identity = std::nullopt,
      std::optional<HighWaterMark> hwm = std::nullopt);
  std::expected<void, errors::BusError> destroy_action_server(std::uint64_t id);
  std::expected<void, errors::BusError> connect_action_client(std::optional<std::string> endpoint);

  void resend_worker_ready();
  void sync_worker_registrations();

  // A period too long for the clock saturates: such a timer never fires.
  std::expected<std::uint64_t, errors::BusError> create_timer(std::chrono::nanoseconds period,
                                                             TimerCallback callback, CallbackGroup group);
  std::expected<void, errors::BusError> cancel_timer(std::uint64_t id);

  std::expected<void, errors::BusError> prepare_for_spin();

  // The heartbeat interval of workers registered from now on (2500 ms).
  void set_heartbeat_ms(std::uint64_t ms) { heartbeat_ms_ = ms; }

  const std::shared_ptr<zmq::context_t>& context() const { return context_; }
  const std::shared_ptr<std::atomic<bool>>& running() const { return running_; }
  const std::optional<WorkerPool>& worker_pool() const { return pool_; }
  HighWaterMark message_hwm() const { return message_hwm_; }
  HighWaterMark service_hwm() const { return service_hwm_; }
  HighWaterMark action_hwm() const { return action_hwm_; }
  bool closed() const { return closed_; }
  bool started() const { return started_; }

 private:
  friend class ExecutorHandle;

  template <class Reg>
  std::expected<std::uint64_t, errors::BusError> add_worker(
      std::expected<Reg, errors::BusError> created, std::vector<Reg>& pending, std::string_view what,
      const std::string& endpoint, bool live);
  std::expected<void, errors::BusError> refuse(std::string_view operation) const;

  // What stop leaves to be released, outside the lock.
  struct Released {
    std::vector<Registration> registrations;
    std::vector<ServiceRegistration> services;
    std::vector<ActionRegistration> actions;
    std::optional<ActionClientRegistration> action_client;
    std::vector<Timer> timers;
    TopicCallbackMap topic_callbacks;
    std::optional<WorkerPool> pool;
  };
  Released close_down();

  std::shared_ptr<zmq::context_t> context_;
  std::vector<Registration> registrations_;
  std::vector<ServiceRegistration> pending_services_;
  std::vector<ActionRegistration> pending_actions_;
  std::optional<ActionClientRegistration> action_client_;
  std::vector<Timer> timers_;
  TopicCallbackMap topic_callbacks_;
  std::shared_ptr<Waker> waker_;
  ReplySender reply_sender_;
  std::optional<ReplyReceiver> reply_receiver_;
  std::optional<WorkerPool> pool_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<std::atomic<bool>> resend_ready_;
  std::uint64_t heartbeat_ms_ = kDefaultHeartbeatMs;
  HighWaterMark message_hwm_{8, 8};
  HighWaterMark service_hwm_{4, 4};
  HighWaterMark action_hwm_{8, 8};
  std::uint64_t next_timer_id_ = 1;
  std::uint64_t next_subscription_id_ = 1;
  std::uint64_t next_service_id_ = 1;
  std::uint64_t next_action_id_ = 1;
  std::optional<std::thread> background_;
  bool started_ = false;
  bool closed_ = false;
};

class ExecutorHandle {
 public:
  // Access to the executor while the guard lives.
  class Guard {
   public:
    Executor* operator->() const { return executor_; }
    Executor& operator*() const { return *executor_; }

   private:
    friend class ExecutorHandle;
    Guard(std::unique_lock<std::mutex> lock, Executor* executor) : lock_(std::move(lock)), executor_(executor) {}
    std::unique_lock<std::mutex> lock_;
    Executor* executor_;
  };

  // Never fails: C++ mutexes do not poison; the error path is kept for
  // callers written against it.
  std::expected<Guard, errors::BusError> lock() const;

  // Rounds of 250 ms on the calling thread until `running` is cleared.
  std::expected<void, errors::BusError> spin() const;
  // One round; none waits 250 ms, zero polls without waiting.
  std::expected<bool, errors::BusError> spin_once(std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const;
  // Rounds on a background thread, which takes the registrations and timers.
  std::expected<void, errors::BusError> start() const;
  // Ends the rounds, joins the background thread, says "DISCONNECT" for every
  // worker and closes the executor for good.
  std::expected<void, errors::BusError> stop() const;
  // Joins the background thread; `started` stays set.
  std::expected<void, errors::BusError> wait() const;

 private:
  friend std::expected<ExecutorHandle, errors::BusError> make_executor(std::shared_ptr<zmq::context_t>,
                                                                      std::optional<WorkerPool>);
  struct Shared {
    Shared(std::shared_ptr<zmq::context_t> context, std::optional<WorkerPool> pool)
        : executor(std::move(context), std::move(pool)) {}
    std::mutex mutex;  // "executor mutex"
    std::atomic<int> waiters{0};
    Executor executor;
  };

  explicit ExecutorHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::unique_lock<std::mutex> acquire() const;
  std::expected<bool, errors::BusError> checked_round(std::string_view operation, std::int64_t timeout_ms,
                                                      bool set_running) const;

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
