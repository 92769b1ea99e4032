#include "runtime/executor.hpp"

#include <sched.h>
#include <zmq.h>

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "runtime/dispatch.hpp"
#include "transports/endpoints.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::runtime {
namespace {

using errors::BusError;
using Unexpected = std::unexpected<BusError>;

constexpr std::string_view kTarget = "korvane::runtime::executor";

// How long a re-announcement may wait for each worker's connection.
constexpr std::chrono::milliseconds kResendReadyBound{200};

std::string default_endpoint(std::uint16_t port, std::string_view bus) {
  return transports::pick_endpoint("localhost", port, bus, "tcp").value_or(fmt::format("tcp://localhost:{}", port));
}

Unexpected zmq_failure(const zmq::error_t& e) { return Unexpected(BusError::zmq(e.num())); }

std::string quoted_identity(const std::string& identity) { return common::debug_quote(common::utf8_lossy(identity)); }

template <class Reg>
void send_disconnect(Reg& reg) {
  const std::array<std::string_view, 2> parts{"DISCONNECT", reg.name};
  (void)send_bounded(reg.socket, parts, std::chrono::milliseconds(0));
}

void disconnect_workers(std::vector<Registration>& registrations) {
  for (auto& r : registrations) {
    if (auto* s = std::get_if<ServiceRegistration>(&r)) send_disconnect(*s);
    if (auto* a = std::get_if<ActionRegistration>(&r)) send_disconnect(*a);
  }
}

// "READY" again for every worker, each waiting a little for its connection:
// a broker that restarted knows none of them until they say it.
void announce_workers(std::vector<Registration>& registrations) {
  const auto announce = [](auto& reg, std::string_view what) {
    const std::array<std::string_view, 2> parts{"READY", reg.name};
    if (auto sent = send_bounded(reg.socket, parts, kResendReadyBound); !sent) {
      KORVANE_DEBUG(kTarget, "resend {} READY failed: {}", what, sent.error().to_string());
    }
  };
  for (auto& r : registrations) {
    if (auto* s = std::get_if<ServiceRegistration>(&r)) announce(*s, "service");
    if (auto* a = std::get_if<ActionRegistration>(&r)) announce(*a, "action");
  }
}

void join_or_release(std::thread& thread) {
  // A callback on the background thread may be the one that stops or waits:
  // the thread cannot join itself, so it is let go and ends on its own.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else if (thread.joinable()) {
    thread.join();
  }
}

// ---------------------------------------------------------------------------
// One round

// The parts of an executor a round works on; the executor's own fields while
// spinning, the background thread's while started.
struct RoundParts {
  std::vector<Registration>& registrations;
  std::vector<Timer>& timers;
  const TopicCallbackMap& topic_callbacks;
  ReplyReceiver& receiver;
  const ReplySender& sender;
  const std::optional<WorkerPool>& pool;
  const Waker& waker;
  // Raised by another thread that wants the workers announced again.
  std::atomic<bool>& resend_ready;
};

// How a round lets go of the executor while it runs callbacks inline.
class RoundLock {
 public:
  virtual ~RoundLock() = default;
  virtual void release() = 0;
  // False when the executor was stopped meanwhile: the round ends.
  virtual bool reacquire() = 0;
  virtual bool others_waiting() const = 0;
};

class OwnedRound final : public RoundLock {
 public:
  void release() override {}
  bool reacquire() override { return true; }
  bool others_waiting() const override { return false; }
};

// Runs the jobs collected for the round's own thread, without the lock.
bool run_deferred(std::vector<Job>& jobs, RoundLock& lock) {
  if (jobs.empty()) return true;
  std::vector<Job> running;
  running.swap(jobs);
  lock.release();
  for (auto& job : running) run_contained(job, "callback");
  running.clear();
  return lock.reacquire();
}

bool tick_and_run(RoundParts& parts, std::vector<Job>& deferred, const JobSink& sink, RoundLock& lock, bool& alive) {
  const bool fired = tick_timers(parts.timers, std::chrono::steady_clock::now(), sink);
  alive = run_deferred(deferred, lock);
  return fired;
}

std::int64_t round_wait(const RoundParts& parts, std::int64_t timeout_ms, const RoundLock& lock) {
  std::int64_t wait = std::max<std::int64_t>(timeout_ms, 0);
  if (auto next = ms_until_next_timer(parts.timers, std::chrono::steady_clock::now())) wait = std::min(wait, *next);
  if (lock.others_waiting()) wait = 0;
  return wait;
}

constexpr int kDispatchBatch = 64;

bool has_pending(zmq::socket_ref socket) {
  try {
    return (socket.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0;
  } catch (const zmq::error_t&) {
    return false;
  }
}

// How long a round with a reply on its way spins for it before it sleeps.
// Waking a thread out of poll costs tens of microseconds on a busy machine,
// more than most handlers take; the spin is bounded, so a long handler costs
// only this much of one core.
constexpr auto kReplySpin = std::chrono::microseconds(200);

// Returns once the wake-up is raised, nothing is awaited any more, or the
// spin (capped by the round's own wait) is over.
void spin_for_reply(const Waker& waker, std::int64_t wait_ms) {
  if (wait_ms <= 0 || !waker.awaiting()) return;
  const auto deadline =
      std::chrono::steady_clock::now() + std::min<std::chrono::microseconds>(kReplySpin, std::chrono::milliseconds(wait_ms));
  // Yielding keeps the CPU free for the thread that computes the reply.
  while (!waker.raised() && waker.awaiting()) {
    sched_yield();
    if (std::chrono::steady_clock::now() >= deadline) return;
  }
}

// Announces again, at once, every worker whose monitor reports a new
// connection; `monitors` holds one item per worker, in registration order.
void serve_connection_events(std::vector<Registration>& registrations, std::span<const zmq_pollitem_t> monitors) {
  std::size_t next = 0;
  for (auto& r : registrations) {
    if (!worker_socket_of(r)) continue;
    if (monitors[next++].revents & ZMQ_POLLIN) dispatch_connection_events(r);
  }
}

// Polls the sockets, the wake-up and the workers' connection monitors;
// returns the indices of readable sockets. The monitors come after the
// wake-up, so a socket's item index is its registration's index.
std::vector<std::size_t> poll_round(RoundParts& parts, std::int64_t wait_ms) {
  spin_for_reply(parts.waker, wait_ms);
  std::vector<zmq_pollitem_t> items;
  items.reserve(2 * parts.registrations.size() + 1);
  for (auto& r : parts.registrations) items.push_back({socket_of(r).handle(), 0, ZMQ_POLLIN, 0});
  const std::size_t wake = items.size();
  items.push_back({nullptr, parts.waker.fd(), ZMQ_POLLIN, 0});
  for (auto& r : parts.registrations) {
    if (auto* worker = worker_socket_of(r)) items.push_back({worker->monitor.handle(), 0, ZMQ_POLLIN, 0});
  }
  std::vector<std::size_t> readable;
  auto polled = zmq_helpers::poll(items, std::chrono::milliseconds(wait_ms));
  if (!polled || *polled == 0) return readable;
  // Cleared before the flush that follows: a reply queued after this point
  // raises it anew.
  if (items[wake].revents & ZMQ_POLLIN) parts.waker.drain();
  for (std::size_t i = 0; i < wake; ++i) {
    if (items[i].revents & ZMQ_POLLIN) readable.push_back(i);
  }
  serve_connection_events(parts.registrations, std::span(items).subspan(wake + 1));
  return readable;
}

bool spin_once_inner(RoundParts parts, std::int64_t timeout_ms, RoundLock& lock) {
  std::vector<Job> deferred;
  const JobSink sink = [&](const CallbackGroup& group, Job job) {
    if (parts.pool) {
      group.run(parts.pool, std::move(job));
    } else {
      deferred.push_back(std::move(job));
    }
  };
  const DispatchContext context{parts.topic_callbacks, parts.sender, parts.pool, sink};
  bool alive = true;

  // Whoever raised the wake-up so far is served by this round: its replies
  // by the flush below, a thread waiting for the lock by the waiter count.
  parts.waker.reset();
  if (parts.resend_ready.exchange(false, std::memory_order_acq_rel)) announce_workers(parts.registrations);
  tick_heartbeats(parts.registrations, std::chrono::steady_clock::now());
  flush_reply_queue(parts.registrations, parts.receiver);
  bool fired = tick_and_run(parts, deferred, sink, lock, alive);
  if (!alive) return fired;

  const auto readable = poll_round(parts, round_wait(parts, timeout_ms, lock));
  for (std::size_t index : readable) {
    // A bounded batch per socket: a busy stream costs one poll per batch,
    // not per message, and every other socket, timer and heartbeat still
    // gets its turn each round.
    Registration& registration = parts.registrations[index];
    int taken = 0;
    do {
      dispatch_registration(registration, context);
    } while (++taken < kDispatchBatch && has_pending(socket_of(registration)));
  }
  if (!run_deferred(deferred, lock)) return true;

  flush_reply_queue(parts.registrations, parts.receiver);
  fired = tick_and_run(parts, deferred, sink, lock, alive) || fired;
  if (alive) flush_reply_queue(parts.registrations, parts.receiver);
  return fired || !readable.empty();
}

std::int64_t timeout_to_ms(std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) return kDefaultSpinTimeoutMs;
  if (timeout->count() <= 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count();
}

// What the background thread owns.
struct Background {
  std::vector<Registration> registrations;
  std::vector<Timer> timers;
  TopicCallbackMap topic_callbacks;
  ReplyReceiver receiver;
  ReplySender sender;
  std::shared_ptr<std::atomic<bool>> running;
  std::optional<WorkerPool> pool;
  std::shared_ptr<Waker> waker;
  std::shared_ptr<std::atomic<bool>> resend_ready;

  void run() {
    OwnedRound lock;
    while (running->load(std::memory_order_acquire)) {
      spin_once_inner({registrations, timers, topic_callbacks, receiver, sender, pool, *waker, *resend_ready},
                      kDefaultSpinTimeoutMs, lock);
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Executor: registrations and timers

Executor::Executor(std::shared_ptr<zmq::context_t> context, std::optional<WorkerPool> pool)
    : context_(std::move(context)),
      waker_(std::make_shared<Waker>()),
      pool_(std::move(pool)),
      running_(std::make_shared<std::atomic<bool>>(false)),
      resend_ready_(std::make_shared<std::atomic<bool>>(false)) {
  auto [sender, receiver] = common::make_unbounded_channel<ReplyMessage>();
  reply_sender_ = ReplySender(std::move(sender), waker_);
  reply_receiver_.emplace(std::move(receiver));
}

Executor::~Executor() {
  if (closed_) return;
  running_->store(false);
  waker_->wake();
  if (background_) join_or_release(*background_);
  background_.reset();
  Released released = close_down();
}

std::expected<void, BusError> Executor::refuse(std::string_view operation) const {
  if (closed_) return Unexpected(BusError::closed());
  if (started_) return Unexpected(BusError::protocol(fmt::format("{}() cannot run while start() is active", operation)));
  return {};
}

std::expected<void, BusError> Executor::connect_subscriber(std::optional<std::string> endpoint) {
  if (closed_) return Unexpected(BusError::closed());
  const std::string target = endpoint ? std::move(*endpoint) : default_endpoint(15561, transports::kMessageXpub);
  // One socket per endpoint: nodes sharing this executor then receive each
  // message once, and each callback runs once per message.
  for (auto& r : registrations_) {
    if (auto* sub = std::get_if<SubscriberRegistration>(&r); sub && sub->endpoint == target) return {};
  }
  try {
    zmq::socket_t socket(*context_, zmq::socket_type::sub);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::sndhwm, message_hwm_.snd);
    socket.set(zmq::sockopt::rcvhwm, message_hwm_.rcv);
    socket.connect(target);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    registrations_.emplace_back(SubscriberRegistration{target, std::move(socket)});
  } catch (const zmq::error_t& e) {
    return zmq_failure(e);
  }
  KORVANE_INFO(kTarget, "subscriber connected to {}", target);
  return {};
}

std::expected<std::uint64_t, BusError> Executor::subscribe(const std::string& topic, TopicCallback callback,
                                                          CallbackGroup group) {
  if (auto refused = refuse("subscribe"); !refused) return Unexpected(refused.error());
  bool has_subscriber = false;
  for (auto& r : registrations_) has_subscriber |= std::holds_alternative<SubscriberRegistration>(r);
  if (!has_subscriber) return Unexpected(BusError::protocol("connect_subscriber() before subscribe()"));
  // The socket filter is added once per topic, so the one unsubscribe made
  // when its last callback goes really stops the traffic.
  if (!topic_callbacks_.contains(topic)) {
    for (auto& r : registrations_) {
      auto* sub = std::get_if<SubscriberRegistration>(&r);
      if (!sub) continue;
      try {
        sub->socket.set(zmq::sockopt::subscribe, topic);
      } catch (const zmq::error_t& e) {
        return zmq_failure(e);
      }
    }
  }
  const std::uint64_t id = next_subscription_id_++;
  topic_callbacks_[topic].push_back(SubscriptionCallback{std::move(callback), std::move(group), id});
  return id;
}

std::expected<void, BusError> Executor::destroy_subscription(std::uint64_t id) {
  if (auto refused = refuse("destroy_subscription"); !refused) return refused;
  for (auto it = topic_callbacks_.begin(); it != topic_callbacks_.end(); ++it) {
    auto& list = it->second;
    auto entry = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == id; });
    if (entry == list.end()) continue;
    list.erase(entry);
    if (!list.empty()) return {};
    const std::string topic = it->first;
    topic_callbacks_.erase(it);
    for (auto& r : registrations_) {
      if (auto* sub = std::get_if<SubscriberRegistration>(&r)) {
        try {
          sub->socket.set(zmq::sockopt::unsubscribe, topic);
        } catch (const zmq::error_t&) {
          // The socket keeps a filter nobody listens to; nothing to report.
        }
      }
    }
    return {};
  }
  return Unexpected(BusError::protocol(fmt::format("unknown subscription id {}", id)));
}

std::expected<void, BusError> Executor::set_stream_hwm(std::int32_t snd, std::int32_t rcv) {
  if (closed_) return Unexpected(BusError::closed());
  message_hwm_ = {snd, rcv};
  for (auto& r : registrations_) {
    if (auto* sub = std::get_if<SubscriberRegistration>(&r)) {
      try {
        sub->socket.set(zmq::sockopt::sndhwm, snd);
        sub->socket.set(zmq::sockopt::rcvhwm, rcv);
      } catch (const zmq::error_t& e) {
        return zmq_failure(e);
      }
    }
  }
  return {};
}

template <class Reg>
std::expected<std::uint64_t, BusError> Executor::add_worker(std::expected<Reg, BusError> created,
                                                           std::vector<Reg>& pending, std::string_view what,
                                                           const std::string& endpoint, bool live) {
  if (!created) return Unexpected(created.error());
  KORVANE_INFO(kTarget, "{} {} registered{} for {} on {}", what, quoted_identity(created->identity),
               live ? " (live)" : "", created->name, endpoint);
  const std::uint64_t id = created->id;
  pending.push_back(std::move(*created));
  sync_worker_registrations();
  return id;
}

std::expected<std::uint64_t, BusError> Executor::register_service(std::string name, ServiceHandler handler,
                                                                  CallbackGroup group,
                                                                  std::optional<std::string> endpoint,
                                                                  std::optional<std::string> identity,
                                                                  std::optional<HighWaterMark> hwm) {
  if (auto refused = refuse("register_service"); !refused) return Unexpected(refused.error());
  const std::string target = endpoint ? std::move(*endpoint) : default_endpoint(15663, transports::kServiceBackend);
  const std::uint64_t id = next_service_id_++;
  auto created = ServiceRegistration::create(id, *context_, std::move(name), std::move(handler), std::move(group),
                                             target, std::move(identity), heartbeat_ms_, hwm.value_or(service_hwm_));
  return add_worker(std::move(created), pending_services_, "service worker", target, false);
}

std::expected<std::uint64_t, BusError> Executor::register_action(std::string name, BatchActionHandler handler,
                                                                 CallbackGroup group,
                                                                 std::optional<std::string> endpoint,
                                                                 std::optional<std::string> identity,
                                                                 std::optional<HighWaterMark> hwm) {
  if (auto refused = refuse("register_action"); !refused) return Unexpected(refused.error());
  const std::string target = endpoint ? std::move(*endpoint) : default_endpoint(15665, transports::kActionBackend);
  const std::uint64_t id = next_action_id_++;
  auto created = ActionRegistration::create(id, *context_, std::move(name), std::move(handler), std::move(group),
                                            target, std::move(identity), heartbeat_ms_, hwm.value_or(action_hwm_));
  return add_worker(std::move(created), pending_actions_, "action worker", target, false);
}

std::expected<std::uint64_t, BusError> Executor::register_action_live(std::string name, LiveActionHandler handler,
                                                                      CallbackGroup group,
                                                                      std::optional<std::string> endpoint,
                                                                      std::optional<std::string> identity,
                                                                      std::optional<HighWaterMark> hwm) {
  if (auto refused = refuse("register_action_live"); !refused) return Unexpected(refused.error());
  const std::string target = endpoint ? std::move(*endpoint) : default_endpoint(15665, transports::kActionBackend);
  const std::uint64_t id = next_action_id_++;
  auto created = ActionRegistration::create_live(id, *context_, std::move(name), std::move(handler),
                                                 std::move(group), target, std::move(identity), heartbeat_ms_,
                                                 hwm.value_or(action_hwm_));
  return add_worker(std::move(created), pending_actions_, "action worker", target, true);
}

namespace {

template <class Reg>
std::optional<Reg> take_worker(std::vector<Reg>& pending, std::vector<Registration>& registrations,
                               std::uint64_t id) {
  if (auto it = std::find_if(pending.begin(), pending.end(), [&](const Reg& r) { return r.id == id; });
      it != pending.end()) {
    Reg taken = std::move(*it);
    pending.erase(it);
    return taken;
  }
  for (auto it = registrations.begin(); it != registrations.end(); ++it) {
    if (auto* reg = std::get_if<Reg>(&*it); reg && reg->id == id) {
      Reg taken = std::move(*reg);
      registrations.erase(it);
      return taken;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, BusError> Executor::destroy_service(std::uint64_t id) {
  if (auto refused = refuse("destroy_service"); !refused) return refused;
  auto taken = take_worker(pending_services_, registrations_, id);
  if (!taken) return Unexpected(BusError::protocol(fmt::format("unknown service id {}", id)));
  send_disconnect(*taken);
  return {};
}

std::expected<void, BusError> Executor::destroy_action_server(std::uint64_t id) {
  if (auto refused = refuse("destroy_action_server"); !refused) return refused;
  auto taken = take_worker(pending_actions_, registrations_, id);
  if (!taken) return Unexpected(BusError::protocol(fmt::format("unknown action server id {}", id)));
  send_disconnect(*taken);
  return {};
}

std::expected<void, BusError> Executor::connect_action_client(std::optional<std::string> endpoint) {
  if (closed_) return Unexpected(BusError::closed());
  const bool connected = action_client_.has_value() ||
                         std::any_of(registrations_.begin(), registrations_.end(), [](const Registration& r) {
                           return std::holds_alternative<ActionClientRegistration>(r);
                         });
  if (connected) return Unexpected(BusError::protocol("action client already connected"));
  const std::string target = endpoint ? std::move(*endpoint) : default_endpoint(15664, transports::kActionFrontend);
  auto created = ActionClientRegistration::create(*context_, target, action_hwm_);
  if (!created) return Unexpected(created.error());
  KORVANE_INFO(kTarget, "action client connected to {}", target);
  registrations_.emplace_back(std::move(*created));
  return {};
}

void Executor::sync_worker_registrations() {
  while (!pending_services_.empty()) {
    registrations_.emplace_back(std::move(pending_services_.back()));
    pending_services_.pop_back();
  }
  while (!pending_actions_.empty()) {
    registrations_.emplace_back(std::move(pending_actions_.back()));
    pending_actions_.pop_back();
  }
}

void Executor::resend_worker_ready() {
  sync_worker_registrations();
  if (started_) {
    // The background thread owns the registrations: it announces them at
    // the start of its next round, which the wake-up starts at once.
    resend_ready_->store(true, std::memory_order_release);
    waker_->wake();
  }
  announce_workers(registrations_);
}

std::expected<std::uint64_t, BusError> Executor::create_timer(std::chrono::nanoseconds period, TimerCallback callback,
                                                             CallbackGroup group) {
  if (auto refused = refuse("create_timer"); !refused) return Unexpected(refused.error());
  if (period.count() <= 0) return Unexpected(BusError::protocol("timer period must be greater than zero"));
  const std::uint64_t id = next_timer_id_++;
  timers_.push_back(Timer{period, common::saturating_add(std::chrono::steady_clock::now(), period), std::move(group),
                          std::move(callback), id, false});
  return id;
}

std::expected<void, BusError> Executor::cancel_timer(std::uint64_t id) {
  if (auto refused = refuse("cancel_timer"); !refused) return refused;
  auto it = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.id == id; });
  if (it == timers_.end()) return Unexpected(BusError::protocol(fmt::format("unknown timer id {}", id)));
  it->cancelled = true;
  return {};
}

std::expected<void, BusError> Executor::prepare_for_spin() {
  if (registrations_.empty()) {
    sync_worker_registrations();
    if (action_client_) {
      registrations_.emplace_back(std::move(*action_client_));
      action_client_.reset();
    }
  }
  if (std::any_of(timers_.begin(), timers_.end(), [](const Timer& t) { return !t.cancelled; })) return {};
  if (registrations_.empty()) {
    return Unexpected(
        BusError::protocol("nothing registered; connect_subscriber, register worker, or create_timer first"));
  }
  return {};
}

Executor::Released Executor::close_down() {
  disconnect_workers(registrations_);
  Released released;
  released.registrations.swap(registrations_);
  released.services.swap(pending_services_);
  released.actions.swap(pending_actions_);
  released.action_client.swap(action_client_);
  released.timers.swap(timers_);
  released.topic_callbacks.swap(topic_callbacks_);
  released.pool.swap(pool_);
  started_ = false;
  closed_ = true;
  return released;
}

// ---------------------------------------------------------------------------
// ExecutorHandle

namespace {

// The spinning thread lets go of the mutex between rounds and during inline
// callbacks; other threads announce themselves and wake the poll first.
class SpinRound final : public RoundLock {
 public:
  SpinRound(std::unique_lock<std::mutex>& lock, const std::atomic<int>& waiters, const Executor& executor)
      : lock_(lock), waiters_(waiters), executor_(executor) {}
  void release() override { lock_.unlock(); }
  bool reacquire() override {
    lock_.lock();
    return !executor_.closed();
  }
  bool others_waiting() const override { return waiters_.load(std::memory_order_acquire) > 0; }

 private:
  std::unique_lock<std::mutex>& lock_;
  const std::atomic<int>& waiters_;
  const Executor& executor_;
};

}  // namespace

std::unique_lock<std::mutex> ExecutorHandle::acquire() const {
  shared_->waiters.fetch_add(1, std::memory_order_acq_rel);
  shared_->executor.waker_->wake();
  std::unique_lock lock(shared_->mutex);
  shared_->waiters.fetch_sub(1, std::memory_order_acq_rel);
  return lock;
}

std::expected<ExecutorHandle::Guard, BusError> ExecutorHandle::lock() const {
  return Guard(acquire(), &shared_->executor);
}

std::expected<bool, BusError> ExecutorHandle::checked_round(std::string_view operation, std::int64_t timeout_ms,
                                                            bool set_running) const {
  auto lock = acquire();
  Executor& ex = shared_->executor;
  if (ex.closed_) return Unexpected(BusError::closed());
  if (ex.started_) {
    return Unexpected(BusError::protocol(fmt::format("{}() cannot run while start() is active", operation)));
  }
  if (auto prepared = ex.prepare_for_spin(); !prepared) return Unexpected(prepared.error());
  if (!ex.reply_receiver_) return Unexpected(BusError::protocol("runtime already started"));
  if (set_running) {
    ex.running_->store(true);
    return true;
  }
  SpinRound round(lock, shared_->waiters, ex);
  return spin_once_inner({ex.registrations_, ex.timers_, ex.topic_callbacks_, *ex.reply_receiver_, ex.reply_sender_,
                          ex.pool_, *ex.waker_, *ex.resend_ready_},
                         timeout_ms, round);
}

std::expected<void, BusError> ExecutorHandle::spin() const {
  if (auto checked = checked_round("spin", 0, true); !checked) return Unexpected(checked.error());
  Executor& ex = shared_->executor;
  const auto running = ex.running_;
  while (running->load(std::memory_order_acquire)) {
    // Let threads that asked for the mutex have it before the next round.
    while (shared_->waiters.load(std::memory_order_acquire) > 0) std::this_thread::yield();
    std::unique_lock lock(shared_->mutex);
    if (ex.closed_ || ex.started_ || !ex.reply_receiver_) break;
    SpinRound round(lock, shared_->waiters, ex);
    spin_once_inner({ex.registrations_, ex.timers_, ex.topic_callbacks_, *ex.reply_receiver_, ex.reply_sender_,
                     ex.pool_, *ex.waker_, *ex.resend_ready_},
                    kDefaultSpinTimeoutMs, round);
  }
  return {};
}

std::expected<bool, BusError> ExecutorHandle::spin_once(std::optional<std::chrono::nanoseconds> timeout) const {
  return checked_round("spin_once", timeout_to_ms(timeout), false);
}

std::expected<void, BusError> ExecutorHandle::start() const {
  auto lock = acquire();
  Executor& ex = shared_->executor;
  if (ex.closed_) return Unexpected(BusError::closed());
  if (ex.started_) return {};
  if (auto prepared = ex.prepare_for_spin(); !prepared) return prepared;
  if (!ex.reply_receiver_) return Unexpected(BusError::protocol("runtime already started"));
  auto background = std::make_shared<Background>(Background{std::move(ex.registrations_), std::move(ex.timers_),
                                                            ex.topic_callbacks_, std::move(*ex.reply_receiver_),
                                                            ex.reply_sender_, ex.running_, ex.pool_, ex.waker_,
                                                            ex.resend_ready_});
  ex.registrations_.clear();
  ex.timers_.clear();
  ex.reply_receiver_.reset();
  ex.running_->store(true);
  ex.started_ = true;
  try {
    std::thread thread([background] { background->run(); });
    if (ex.background_) ex.background_->detach();
    ex.background_.emplace(std::move(thread));
  } catch (const std::system_error&) {
    // The registrations and timers went with the thread that never started;
    // the executor stays started with nothing to run, and stop closes it.
    ex.running_->store(false);
    return Unexpected(BusError::protocol("failed to spawn thread"));
  }
  return {};
}

std::expected<void, BusError> ExecutorHandle::stop() const {
  std::optional<std::thread> background;
  {
    auto lock = acquire();
    Executor& ex = shared_->executor;
    if (ex.closed_) return {};
    ex.running_->store(false);
    background.swap(ex.background_);
  }
  if (background) join_or_release(*background);
  Executor::Released released;
  {
    auto lock = acquire();
    if (shared_->executor.closed_) return {};
    released = shared_->executor.close_down();
  }
  // Released here, outside the mutex: the last pool copy joins its workers,
  // whose callbacks may be waiting for the mutex.
  return {};
}

std::expected<void, BusError> ExecutorHandle::wait() const {
  std::optional<std::thread> background;
  {
    auto lock = acquire();
    background.swap(shared_->executor.background_);
  }
  if (background) join_or_release(*background);
  return {};
}

std::expected<ExecutorHandle, BusError> make_executor(std::shared_ptr<zmq::context_t> context,
                                                     std::optional<WorkerPool> pool) {
  try {
    return ExecutorHandle(std::make_shared<ExecutorHandle::Shared>(std::move(context), std::move(pool)));
  } catch (const std::system_error& e) {
    return Unexpected(BusError::protocol(fmt::format("create executor wake-up: {}", e.what())));
  }
}

std::expected<ExecutorHandle, BusError> SingleThreadedExecutor::create() {
  return with_context(std::make_shared<zmq::context_t>());
}

std::expected<ExecutorHandle, BusError> SingleThreadedExecutor::with_context(std::shared_ptr<zmq::context_t> context) {
  return make_executor(std::move(context), std::nullopt);
}

std::expected<ExecutorHandle, BusError> MultiThreadedExecutor::create(std::size_t threads) {
  return with_context(std::make_shared<zmq::context_t>(), threads);
}

std::expected<ExecutorHandle, BusError> MultiThreadedExecutor::with_context(std::shared_ptr<zmq::context_t> context,
                                                                           std::size_t threads) {
  auto pool = WorkerPool::create(threads);
  if (!pool) return Unexpected(BusError::protocol(pool.error()));
  return make_executor(std::move(context), std::move(*pool));
}

}  // namespace korvane::runtime
