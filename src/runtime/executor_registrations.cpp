// The executor's operations: what nodes register with it and take back.
// Each runs with the executor's mutex held (executor.hpp), between two steps
// of a round at most, so it may use the poll set's sockets.
#include <algorithm>
#include <array>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "runtime/executor.hpp"
#include "runtime/executor_state.hpp"
#include "service_bus/wire.hpp"
#include "transports/endpoints.hpp"
#include "zmq_helpers/context.hpp"

namespace korvane::runtime {
namespace {

using errors::BusError;
using Unexpected = std::unexpected<BusError>;

constexpr std::string_view kLogExecutorRegistrations = "korvane::runtime::executor";

std::string default_endpoint(std::uint16_t port, std::string_view bus) {
  return transports::pick_endpoint("localhost", port, bus, "tcp").value_or(fmt::format("tcp://localhost:{}", port));
}

// Keeps the numeric ZeroMQ error code, so that the caller can still tell one socket failure from
// another.
Unexpected zmq_failure(const zmq::error_t& e) { return Unexpected(BusError::zmq(e.num())); }

// An identity is a run of bytes that need not be valid UTF-8, so it is converted with replacement
// and quoted before it goes into a log line.
std::string quoted_identity(const std::string& identity) { return common::debug_quote(common::utf8_lossy(identity)); }

// Says goodbye for one worker without waiting: the bound is zero, so a socket that cannot take the
// message now loses it, and the result is dropped because the worker is leaving either way. It
// must run while the registration still owns its socket, that is, before the registration is
// destroyed.
template <class Reg>
void send_disconnect(Reg& reg) {
  const auto parts = service_bus::wire::command_parts(service_bus::wire::Command::Disconnect, reg.name);
  (void)send_bounded(reg.socket, parts, std::chrono::milliseconds(0));
}

// "READY" again for every worker: a broker that restarted knows none of
// them until they say it. None waits under the executor's lock: what a
// socket cannot take now it owes, and the round sends it once it can.
template <class Regs>
void announce(Regs& workers) {
  // A failure is logged and goes no further, so one worker whose socket refuses the message does
  // not keep the workers after it from being announced.
  const auto say_ready = [](auto& reg, std::string_view what) {
    if (auto sent = say_ready_again(reg, reg.name); !sent) {
      KORVANE_DEBUG(kLogExecutorRegistrations, "resend {} READY failed: {}", what, sent.error().to_string());
    }
  };
  for (auto& r : workers) {
    using R = std::decay_t<decltype(r)>;
    // The same loop serves two kinds of container: the poll set holds a variant of registrations,
    // while the pending lists hold one concrete type each. In the variant, subscribers and the
    // action client match neither get_if and are passed over.
    if constexpr (std::is_same_v<R, Registration>) {
      if (auto* s = std::get_if<ServiceRegistration>(&r)) say_ready(*s, "service");
      if (auto* a = std::get_if<ActionRegistration>(&r)) say_ready(*a, "action");
    } else if constexpr (std::is_same_v<R, ServiceRegistration>) {
      say_ready(r, "service");
    } else {
      say_ready(r, "action");
    }
  }
}

// Takes a worker out of whichever place holds it, the pending list first and then the poll set,
// and hands ownership to the caller. Services and actions are numbered by separate counters, so
// service 3 and action 3 can exist together; the match therefore needs the registration's type as
// well as its id.
template <class Reg>
std::optional<Reg> take_worker(std::vector<Reg>& pending, Registrations& registrations,
                               std::uint64_t id) {
  if (auto it = std::find_if(pending.begin(), pending.end(), [&](const Reg& r) { return r.id == id; });
      it != pending.end()) {
    Reg taken = std::move(*it);
    pending.erase(it);
    return taken;
  }
  for (auto it = registrations.begin(); it != registrations.end(); ++it) {
    if (auto* reg = std::get_if<Reg>(&*it); reg && reg->id == id) {
      // The worker is moved out before its slot is erased, since erasing destroys what the slot
      // holds. The erase also invalidates the loop's iterator, which is why the function returns
      // at once instead of going on.
      Reg taken = std::move(*reg);
      registrations.erase(it);
      return taken;
    }
  }
  return std::nullopt;
}

template <class Reg>
bool remove_worker(std::vector<Reg>& pending, Registrations& registrations, std::uint64_t id) {
  auto taken = take_worker(pending, registrations, id);
  // The taken worker lives until this function returns, so its socket is still open for the
  // "DISCONNECT" and is closed right after. An unknown id sends nothing and gives false.
  if (taken) send_disconnect(*taken);
  return taken.has_value();
}

SubscriberRegistration* subscriber_for(Registrations& registrations,
                                       const std::optional<std::string>& endpoint) {
  for (auto& r : registrations) {
    auto* sub = std::get_if<SubscriberRegistration>(&r);
    if (sub && (!endpoint || sub->endpoint == *endpoint)) return sub;
  }
  return nullptr;
}

// Searches each subscriber socket, topic by topic, for the callback with this id. Ids come from
// one counter for the whole executor, so the first match is the only one and the search ends
// there.
bool remove_subscription(Registrations& registrations, std::uint64_t id) {
  for (auto& r : registrations) {
    auto* sub = std::get_if<SubscriberRegistration>(&r);
    if (!sub) continue;
    for (auto it = sub->callbacks.begin(); it != sub->callbacks.end(); ++it) {
      auto& list = it->second;
      auto entry = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == id; });
      if (entry == list.end()) continue;
      // With callbacks 4 and 7 on a topic, removing 4 leaves the filter in place for 7; removing 7
      // afterwards empties the list, and only then are the filter and the map entry dropped.
      list.erase(entry);
      if (list.empty()) {
        // The last callback of the topic on this socket: its filter goes.
        try {
          sub->socket.set(zmq::sockopt::unsubscribe, it->first);
        } catch (const zmq::error_t&) {
          // The socket keeps a filter nobody listens to; nothing to report.
        }
        // Comes after the unsubscribe because that call reads the topic from this entry's key.
        // Erasing the entry also makes a later subscribe to the topic set its filter again, since
        // subscribe looks for the key.
        sub->callbacks.erase(it);
      }
      return true;
    }
  }
  return false;
}

// Erases by id and reports whether anything went, which lets cancel_timer tell a live timer from
// one that is already gone.
bool remove_timer(std::vector<Timer>& timers, std::uint64_t id) {
  return std::erase_if(timers, [&](const Timer& t) { return t.id == id; }) > 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// State

ExecutorState::ExecutorState(std::shared_ptr<zmq::context_t> context_in, std::optional<WorkerPool> pool_in)
    : context(std::move(context_in)),
      pool(std::move(pool_in)),
      running(std::make_shared<RunFlag>()) {
  // Replies travel through this channel: the sending end goes into reply_sender and the receiving
  // end into the poll set. It has no capacity limit, so a handler's thread is not held up by a
  // full queue.
  auto [sender, receiver] = common::make_unbounded_channel<ReplyMessage>();
  poll_set.waker = std::make_shared<Waker>();
  poll_set.queued_replies = std::move(receiver);
  // The sender shares the poll set's waker, so a reply queued from another thread can wake the
  // round that has to send it. The waker must exist by this line, because the sender takes its
  // copy of the pointer here.
  reply_sender = ReplySender(std::move(sender), poll_set.waker);
}

// Empties the state and returns what it held, so the caller decides when the sockets, callbacks
// and pool are destroyed, for instance after letting go of the executor's lock.
ExecutorState::Released ExecutorState::close_down() {
  // The background thread, if any, has ended its rounds: the workers'
  // sockets are this thread's now, and each says "DISCONNECT", so the broker
  // stops sending them requests at once rather than at its heartbeat time-out.
  for (auto& r : poll_set.registrations) {
    if (auto* s = std::get_if<ServiceRegistration>(&r)) send_disconnect(*s);
    if (auto* a = std::get_if<ActionRegistration>(&r)) send_disconnect(*a);
  }
  Released released;
  // Follows the loop above because the goodbyes need the registrations still in the poll set. The
  // swaps below exchange each member with an empty one, so the state keeps no handler or timer.
  released.registrations = poll_set.registrations.take_all();
  released.services.swap(pending_services);
  released.actions.swap(pending_actions);
  released.action_client.swap(action_client);
  released.timers.swap(poll_set.timers);
  released.pool.swap(pool);
  started = false;
  // Closing is final here: refuse and the connect operations test this flag and answer with the
  // closed error from now on.
  closed = true;
  return released;
}

// ---------------------------------------------------------------------------
// Refusals

namespace {

// The common gate for operations that may run only while the executor is neither closed nor
// started. Closed is tested first, so a closed executor reports that whatever the started flag
// says. The operation's name goes into the text, as in "subscribe() cannot run while start() is
// active".
std::expected<void, BusError> refuse(const ExecutorState& state, std::string_view operation) {
  if (state.closed) return Unexpected(BusError::closed());
  if (state.started) {
    return Unexpected(BusError::protocol(fmt::format("{}() cannot run while start() is active", operation)));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Subscriptions

std::expected<void, BusError> Executor::connect_subscriber(std::optional<std::string> endpoint) {
  // Only closing is refused here, not a started executor, so a subscriber socket can be added
  // between rounds of a running one.
  if (state_.closed) return Unexpected(BusError::closed());
  const std::string target = endpoint ? std::move(*endpoint) : default_endpoint(15561, transports::kMessageXpub);
  // One socket per endpoint text: nodes that share it share its messages.
  if (subscriber_for(state_.poll_set.registrations, target)) return {};
  try {
    zmq::socket_t socket(*state_.context, zmq::socket_type::sub);
    // Closing the socket then drops unsent messages at once, so that ending the context does not
    // wait for them. This and the two marks are set before connect because ZeroMQ applies
    // high-water marks to connections made afterwards.
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::sndhwm, state_.message_hwm.snd);
    socket.set(zmq::sockopt::rcvhwm, subscriber_receive_hwm(state_.message_hwm, state_.message_hwm_given));
    socket.connect(target);
    std::this_thread::sleep_for(kSubscriberJoinPause);
    // Registered only after everything that can throw on the socket has succeeded: on an error the
    // local socket closes itself and the poll set never sees it, so a later call for the same
    // endpoint starts afresh.
    state_.poll_set.registrations.add(SubscriberRegistration{target, std::move(socket), {}});
  } catch (const zmq::error_t& e) {
    return Unexpected(zmq_helpers::with_limit_named(BusError::zmq(e.num()), *state_.context));
  }
  KORVANE_INFO(kLogExecutorRegistrations, "subscriber connected to {}", target);
  return {};
}

// Adds a callback for a topic to a socket that connect_subscriber made before; with no endpoint
// given, the first such socket is used. The returned id is what destroy_subscription and release
// expect.
std::expected<std::uint64_t, BusError> Executor::subscribe(const std::string& topic, TopicCallback callback,
                                                          CallbackGroup group, std::optional<std::string> endpoint) {
  if (auto refused = refuse(state_, "subscribe"); !refused) return Unexpected(refused.error());
  SubscriberRegistration* sub = subscriber_for(state_.poll_set.registrations, endpoint);
  if (!sub) return Unexpected(BusError::protocol("connect_subscriber() before subscribe()"));
  // One filter per topic and socket, so that the one unsubscribe made when
  // the topic's last callback goes really stops the traffic.
  if (!sub->callbacks.contains(topic)) {
    // The filter is set before an id is issued or the callback stored. If the socket refuses,
    // nothing has been recorded, and the caller can try again without a leftover entry that would
    // make the filter look already set.
    try {
      sub->socket.set(zmq::sockopt::subscribe, topic);
    } catch (const zmq::error_t& e) {
      return zmq_failure(e);
    }
  }
  const std::uint64_t id = state_.next_subscription_id++;
  // The subscript creates the topic's list on first use. Several callbacks may share a topic, and
  // each gets its own id even if the same function is given twice.
  sub->callbacks[topic].push_back(SubscriptionCallback{std::move(callback), std::move(group), id});
  return id;
}

std::expected<void, BusError> Executor::destroy_subscription(std::uint64_t id) {
  if (auto refused = refuse(state_, "destroy_subscription"); !refused) return refused;
  if (remove_subscription(state_.poll_set.registrations, id)) return {};
  return Unexpected(BusError::protocol(fmt::format("unknown subscription id {}", id)));
}

std::expected<void, BusError> Executor::set_stream_hwm(std::int32_t snd, std::int32_t rcv) {
  if (state_.closed) return Unexpected(BusError::closed());
  // Worked out before the new marks overwrite the old ones. The receive side is compared with the
  // mark subscribers really use, which subscriber_receive_hwm derives and which depends on whether
  // the caller has ever given marks. Equal marks spare the sockets a reconnect and the loss of
  // their queued messages.
  const bool changed = state_.message_hwm.snd != snd ||
                       subscriber_receive_hwm(state_.message_hwm, state_.message_hwm_given) != rcv;
  state_.message_hwm = {snd, rcv};
  // Stored along with the marks for subscribers connected later: connect_subscriber passes both to
  // subscriber_receive_hwm.
  state_.message_hwm_given = true;
  for (auto& r : state_.poll_set.registrations) {
    if (auto* sub = std::get_if<SubscriberRegistration>(&r)) {
      try {
        sub->socket.set(zmq::sockopt::sndhwm, snd);
        sub->socket.set(zmq::sockopt::rcvhwm, rcv);
        // The library hands new marks to a live connection by halves: a
        // sender stopped by a full queue waits for the reader to report room,
        // which the reader does each time it has read a multiple of its new
        // low-water mark (half the new mark), and a queue of the old marks
        // may never hold that many: the stream stops for good. A new
        // connection takes the marks whole (the subscriptions go again), at
        // the cost of what the old one still held.
        if (changed) {
          sub->socket.disconnect(sub->endpoint);
          sub->socket.connect(sub->endpoint);
          // Working on the socket outside the poll may have consumed its readiness signal, so the
          // watch is told to look at this socket again rather than wait for a signal that has
          // already been spent.
          state_.poll_set.watch.used(sub->watch_key);
        }
      } catch (const zmq::error_t& e) {
        return zmq_failure(e);
      }
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Workers

namespace {

// What a worker's creation takes from the executor, under its lock.
struct WorkerPlan {
  // Also the id that the caller gets back in the end. It is reserved before the worker exists.
  std::uint64_t id = 0;
  // A shared copy, which keeps the context alive while the worker is being created without the
  // executor's lock.
  std::shared_ptr<zmq::context_t> context;
  std::string endpoint;
  // Copied at planning time, so a set_heartbeat_ms during or after the creation does not reach
  // this worker.
  std::uint64_t heartbeat_ms = 0;
  HighWaterMark hwm;
};

// What differs between the kinds of worker, so that one register_worker serves them all. Marks and
// id counter are pointers to members of the state, applied as state.*traits.marks once the lock is
// held.
struct WorkerKindTraits {
  std::string_view operation;
  std::uint16_t default_port;
  std::string_view bus;
  HighWaterMark ExecutorState::*marks;
  std::uint64_t ExecutorState::*next_id;
  bool live;
};

// These overloads pick the pending list, and the wording for the log, from the type that create
// returned. Plain and live actions share ActionRegistration and so share a list.
std::vector<ServiceRegistration>& pending_of(ExecutorState& state, const ServiceRegistration&) {
  return state.pending_services;
}
std::vector<ActionRegistration>& pending_of(ExecutorState& state, const ActionRegistration&) {
  return state.pending_actions;
}
std::string_view what_of(const ServiceRegistration&) { return "service worker"; }
std::string_view what_of(const ActionRegistration&) { return "action worker"; }

}  // namespace

// Registers in three steps: plan under the lock, create the worker without it, then lock again and
// store it. Creation sends "READY" and may wait up to kReadySendBound, 2000 ms, for a broker that
// is still starting; holding the lock that long would stall the rounds and every other operation.
template <class Create>
std::expected<std::uint64_t, BusError> ExecutorHandle::register_worker(WorkerKind kind,
                                                                       std::optional<std::string> endpoint,
                                                                       std::optional<HighWaterMark> hwm,
                                                                       Create create) const {
  static constexpr WorkerKindTraits kServiceTraits{"register_service", 15663, transports::kServiceBackend,
                                                   &ExecutorState::service_hwm, &ExecutorState::next_service_id,
                                                   false};
  static constexpr WorkerKindTraits kActionTraits{"register_action", 15665, transports::kActionBackend,
                                                  &ExecutorState::action_hwm, &ExecutorState::next_action_id,
                                                  false};
  // Uses the same counter as the plain action kind. destroy_action_server finds an action by its
  // id alone, so plain and live actions must not be given equal numbers.
  static constexpr WorkerKindTraits kLiveTraits{"register_action_live", 15665, transports::kActionBackend,
                                                &ExecutorState::action_hwm, &ExecutorState::next_action_id,
                                                true};
  const WorkerKindTraits& traits =
      kind == WorkerKind::Service ? kServiceTraits : kind == WorkerKind::Action ? kActionTraits : kLiveTraits;
  WorkerPlan plan;
  {
    auto guard = lock();
    if (!guard) return Unexpected(guard.error());
    ExecutorState& state = (*guard)->state_;
    if (auto refused = refuse(state, traits.operation); !refused) return Unexpected(refused.error());
    // The caller's endpoint and marks win; what was left out comes from the kind's default port
    // and bus and from the executor's current marks.
    plan = WorkerPlan{state.*traits.next_id, state.context,
                      endpoint ? std::move(*endpoint) : default_endpoint(traits.default_port, traits.bus),
                      state.heartbeat_ms, hwm.value_or(state.*traits.marks)};
    // Advanced under the same lock that read it, so two threads registering at once get different
    // ids. If the creation fails, its number is simply skipped: after a failed 5 the next worker
    // is 6.
    ++(state.*traits.next_id);
  }
  auto created = create(plan);
  if (!created) return Unexpected(created.error());
  auto guard = lock();
  if (!guard) return Unexpected(guard.error());
  // The state is looked up and checked again because the lock was free in between, and the earlier
  // answer from refuse may no longer hold.
  ExecutorState& state = (*guard)->state_;
  // Started or stopped while the worker was being made: the broker heard
  // its "READY", so it says "DISCONNECT" before it goes.
  if (auto refused = refuse(state, traits.operation); !refused) {
    send_disconnect(*created);
    return Unexpected(refused.error());
  }
  // Logged before the move below, which would leave the identity and name empty.
  KORVANE_INFO(kLogExecutorRegistrations, "{} {} registered{} for {} on {}", what_of(*created), quoted_identity(created->identity),
               traits.live ? " (live)" : "", created->name, plan.endpoint);
  // Placed in the pending list and moved on to the poll set by the sync that follows under the
  // same lock, so the next round already polls the worker's socket.
  pending_of(state, *created).push_back(std::move(*created));
  (*guard)->sync_worker_registrations();
  return plan.id;
}

std::expected<std::uint64_t, BusError> ExecutorHandle::register_service(std::string name, ServiceHandler handler,
                                                                        CallbackGroup group,
                                                                        std::optional<std::string> endpoint,
                                                                        std::optional<std::string> identity,
                                                                        std::optional<HighWaterMark> hwm) const {
  // The lambda captures by reference and moves name, handler, group and identity out of this
  // function's arguments. That works because register_worker calls it at most once, and before it
  // returns; a second call would find them emptied.
  return register_worker(WorkerKind::Service, std::move(endpoint), hwm, [&](const WorkerPlan& plan) {
    return ServiceRegistration::create(plan.id, *plan.context, std::move(name), std::move(handler), std::move(group),
                                       plan.endpoint, std::move(identity), plan.heartbeat_ms, plan.hwm);
  });
}

std::expected<std::uint64_t, BusError> ExecutorHandle::register_action(std::string name, BatchActionHandler handler,
                                                                       CallbackGroup group,
                                                                       std::optional<std::string> endpoint,
                                                                       std::optional<std::string> identity,
                                                                       std::optional<HighWaterMark> hwm) const {
  return register_worker(WorkerKind::Action, std::move(endpoint), hwm, [&](const WorkerPlan& plan) {
    return ActionRegistration::create(plan.id, *plan.context, std::move(name), std::move(handler), std::move(group),
                                      plan.endpoint, std::move(identity), plan.heartbeat_ms, plan.hwm);
  });
}

std::expected<std::uint64_t, BusError> ExecutorHandle::register_action_live(std::string name,
                                                                            LiveActionHandler handler,
                                                                            CallbackGroup group,
                                                                            std::optional<std::string> endpoint,
                                                                            std::optional<std::string> identity,
                                                                            std::optional<HighWaterMark> hwm) const {
  return register_worker(WorkerKind::LiveAction, std::move(endpoint), hwm, [&](const WorkerPlan& plan) {
    // Differs from register_action in the handler's type and in create_live; the result is an
    // ActionRegistration too, so removal and "READY" handling treat both alike.
    return ActionRegistration::create_live(plan.id, *plan.context, std::move(name), std::move(handler),
                                           std::move(group), plan.endpoint, std::move(identity), plan.heartbeat_ms,
                                           plan.hwm);
  });
}

std::expected<void, BusError> Executor::destroy_service(std::uint64_t id) {
  if (auto refused = refuse(state_, "destroy_service"); !refused) return refused;
  // remove_worker also sends the "DISCONNECT", so the broker learns of the removal before the
  // socket closes.
  if (remove_worker(state_.pending_services, state_.poll_set.registrations, id)) return {};
  return Unexpected(BusError::protocol(fmt::format("unknown service id {}", id)));
}

std::expected<void, BusError> Executor::destroy_action_server(std::uint64_t id) {
  if (auto refused = refuse(state_, "destroy_action_server"); !refused) return refused;
  if (remove_worker(state_.pending_actions, state_.poll_set.registrations, id)) return {};
  return Unexpected(BusError::protocol(fmt::format("unknown action server id {}", id)));
}

std::expected<void, BusError> Executor::connect_action_client(std::optional<std::string> endpoint) {
  if (state_.closed) return Unexpected(BusError::closed());
  const auto& registrations = state_.poll_set.registrations;
  // An executor has at most one action client, and it can be in two places: held aside in
  // action_client until prepare_for_spin moves it, or already in the poll set. Both are checked,
  // or a second client could be added beside the first.
  const bool connected = state_.action_client.has_value() ||
                         std::any_of(registrations.begin(), registrations.end(), [](const Registration& r) {
                           return std::holds_alternative<ActionClientRegistration>(r);
                         });
  if (connected) return Unexpected(BusError::protocol("action client already connected"));
  const std::string target = endpoint ? std::move(*endpoint) : default_endpoint(15664, transports::kActionFrontend);
  // Created before anything is stored, so a failure leaves the executor without a client and the
  // call can be repeated.
  auto created = ActionClientRegistration::create(*state_.context, target, state_.action_hwm);
  if (!created) return Unexpected(created.error());
  KORVANE_INFO(kLogExecutorRegistrations, "action client connected to {}", target);
  state_.poll_set.registrations.add(std::move(*created));
  return {};
}

// Moves pending workers into the poll set, taking each list from its back: with A and B pending, B
// is added first. pop_back then removes the emptied shell that the move left behind, and the loop
// ends when the list is empty. With nothing pending it does nothing.
void Executor::sync_worker_registrations() {
  auto& registrations = state_.poll_set.registrations;
  while (!state_.pending_services.empty()) {
    registrations.add(std::move(state_.pending_services.back()));
    state_.pending_services.pop_back();
  }
  while (!state_.pending_actions.empty()) {
    registrations.add(std::move(state_.pending_actions.back()));
    state_.pending_actions.pop_back();
  }
}

void Executor::resend_worker_ready() {
  // Done first, so that workers still pending are in the poll set before the announcement and its
  // bookkeeping, which concern the poll set's sockets.
  sync_worker_registrations();
  announce(state_.poll_set.registrations);
  announce(state_.pending_services);
  announce(state_.pending_actions);
  // Sent on every socket, which may have taken their signals; and what a
  // socket could not take is owed.
  state_.poll_set.watch.used_all();
  // Tells the following rounds to look for workers whose "READY" did not go out, since nothing
  // here waits for them.
  state_.poll_set.ready_may_be_owed = true;
}

// ---------------------------------------------------------------------------
// Timers

std::expected<std::uint64_t, BusError> Executor::create_timer(std::chrono::nanoseconds period, TimerCallback callback,
                                                             CallbackGroup group) {
  if (auto refused = refuse(state_, "create_timer"); !refused) return Unexpected(refused.error());
  // A period of zero or less would leave the timer due at every moment, so it is refused before an
  // id is used up.
  if (period.count() <= 0) return Unexpected(BusError::protocol("timer period must be greater than zero"));
  const std::uint64_t id = state_.next_timer_id++;
  // The first call is due one full period from now, not at once: a 10 ms timer made at 100 ms is
  // due at 110 ms. The addition saturates, so a huge period gives the latest time point instead of
  // overflowing to one in the past.
  state_.poll_set.timers.push_back(Timer{period, common::saturating_add(std::chrono::steady_clock::now(), period),
                                         std::move(group), std::move(callback), id, false});
  return id;
}

std::expected<void, BusError> Executor::cancel_timer(std::uint64_t id) {
  if (auto refused = refuse(state_, "cancel_timer"); !refused) return refused;
  // A cancelled timer goes, and its callback with it: a node that makes and
  // cancels timers keeps nothing of them. Cancelling it again finds an id
  // that this executor issued, and succeeds as well.
  if (remove_timer(state_.poll_set.timers, id)) return {};
  // With next_timer_id at 4, ids 1 to 3 were issued and succeed here even though their timers are
  // gone; 0 and 4 are reported as unknown.
  if (id > 0 && id < state_.next_timer_id) return {};
  return Unexpected(BusError::protocol(fmt::format("unknown timer id {}", id)));
}

// ---------------------------------------------------------------------------
// Everything of one owner, and the rest

void Executor::release(const OwnedRegistrations& owned) {
  // After close_down the state holds none of the owner's registrations, so there is nothing left
  // to take back.
  if (state_.closed) return;
  auto& registrations = state_.poll_set.registrations;
  // Results are ignored on purpose in these loops: the owner may have destroyed some of its
  // registrations already, and an id that is no longer found needs no action. Unlike the destroy
  // operations, this does not refuse a started executor, so an owner can leave while rounds are
  // running.
  for (auto id : owned.subscriptions) remove_subscription(registrations, id);
  for (auto id : owned.services) remove_worker(state_.pending_services, registrations, id);
  for (auto id : owned.action_servers) remove_worker(state_.pending_actions, registrations, id);
  for (auto id : owned.timers) remove_timer(state_.poll_set.timers, id);
}

// Makes sure a round has something to wait for. Only an empty poll set is filled from the pending
// lists and the action client held aside.
std::expected<void, BusError> Executor::prepare_for_spin() {
  auto& registrations = state_.poll_set.registrations;
  if (registrations.empty()) {
    sync_worker_registrations();
    if (state_.action_client) {
      registrations.add(std::move(*state_.action_client));
      // Moving from an optional's value leaves the optional engaged, so it is reset by hand;
      // otherwise connect_action_client would still count the emptied client, and it could be
      // added a second time.
      state_.action_client.reset();
    }
  }
  // Timers alone are enough to spin: a round can sleep until the next one is due without any
  // socket.
  if (!state_.poll_set.timers.empty()) return {};
  if (registrations.empty()) {
    return Unexpected(
        BusError::protocol("nothing registered; connect_subscriber, register worker, or create_timer first"));
  }
  return {};
}

// Read when a worker's creation is planned, so it applies to workers registered afterwards; those
// already made keep the interval they were given.
void Executor::set_heartbeat_ms(std::uint64_t ms) { state_.heartbeat_ms = ms; }
// This and the next two accessors return references into the state, valid only as long as the
// executor; a caller that needs the context or the run flag for longer copies the shared pointer.
// The marks below are returned by value.
const std::shared_ptr<zmq::context_t>& Executor::context() const { return state_.context; }
const std::shared_ptr<RunFlag>& Executor::running() const { return state_.running; }
const std::optional<WorkerPool>& Executor::worker_pool() const { return state_.pool; }
HighWaterMark Executor::message_hwm() const { return state_.message_hwm; }
HighWaterMark Executor::service_hwm() const { return state_.service_hwm; }
HighWaterMark Executor::action_hwm() const { return state_.action_hwm; }
bool Executor::closed() const { return state_.closed; }
bool Executor::started() const { return state_.started; }

}  // namespace korvane::runtime
