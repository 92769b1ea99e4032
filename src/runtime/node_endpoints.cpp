// The node's endpoint operations. Each registered creation makes sure the
// node may use the bus, then starts its control-plane guard; a creation that
// fails after that releases the guard, which unregisters the endpoint again.
// Executor steps run under the executor's lock, one lock per step, never
// across a connection wait or a control-plane post.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "common/log.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "message_bus/subscriber.hpp"
#include "runtime/control_plane.hpp"
#include "runtime/nested_calls.hpp"
#include "runtime/node.hpp"
#include "ws_rpc/frame.hpp"
#include "zmq_helpers/socket.hpp"
#include "zmq_helpers/context.hpp"

namespace korvane::runtime {

// Builds the one refusal text that the server operations share; the operation's name may carry a
// hint. "connect_action_client (use create_action_client)", for example, yields
// "connect_action_client (use create_action_client) is not supported in WebSocket RPC node mode
// ...".
errors::BusError ws_refusal(std::string_view operation) {
  return errors::BusError::protocol(fmt::format(
      "{} is not supported in WebSocket RPC node mode (client: subscribe / publish / call service / call action; "
      "no servers)",
      operation));
}

namespace {

using errors::BusError;
using errors::BusErrorKind;
using Unexpected = std::unexpected<BusError>;

// Send mark first, receive mark second. These are fallbacks for a node without an attached
// executor; with one, the executor's own marks are read instead.
constexpr HighWaterMark kMessageMarks{8, 8};
constexpr HighWaterMark kServiceMarks{4, 4};
constexpr HighWaterMark kActionMarks{8, 8};
// The longest wait for a message between two looks at whether to go on.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// Each kind of endpoint has its own map, so a subscription, a service and an action server that
// carry the same number do not displace one another's guards.
void store_guard(std::map<std::uint64_t, std::shared_ptr<TopologyEndpointGuard>>& guards, std::uint64_t id,
                 std::shared_ptr<TopologyEndpointGuard> guard) {
  // Whatever was stored under the id is released (and unregistered) here.
  guards.insert_or_assign(id, std::move(guard));
}

// Takes the id's guard out of its map and releases it, which unregisters the
// endpoint; an id without a guard has none to release.
void release_guard(std::map<std::uint64_t, std::shared_ptr<TopologyEndpointGuard>>& guards, std::uint64_t id) {
  guards.erase(id);
}

}  // namespace

// Over WebSocket a publication is a request with a reply: the reply's content is dropped and only
// its failure is passed on. The payload is copied into a string because the view belongs to the
// caller. Over ZeroMQ the inner publisher is shared by the node's handles, so the topic has to go
// with each message.
std::expected<void, BusError> TopicPublisherRaw::publish(std::string_view payload) const {
  if (ws_) {
    auto reply = ws_->unary(ws_rpc::Publish{topic_}, std::string(payload));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
  }
  return inner_->publish(topic_, payload);
}

// The message is handed on by move for ZeroMQ. The WebSocket branch only views it and lets the
// other overload copy it; the view stays valid because this function owns the message until it
// returns.
std::expected<void, BusError> TopicPublisherRaw::publish(zmq::message_t payload) const {
  if (ws_) return publish(zmq_helpers::view(payload));
  return inner_->publish(topic_, std::move(payload));
}

std::expected<std::string, BusError> NodeServiceClientRaw::call(std::string_view request,
                                                                std::optional<std::chrono::nanoseconds> timeout,
                                                                const std::function<bool()>& keep_waiting) const {
  // With a hold mark present the call has to go through call_inside_callback, which gets the
  // caller's limits and hands back the request id, the time left and the waiting test for the
  // actual call.
  if (auto hold = CallbackHoldMark::current()) {
    return call_inside_callback(*hold, service_, timeout, keep_waiting,
                                [&](const std::string& request_id, std::optional<std::chrono::nanoseconds> left,
                                    const std::function<bool()>& go_on) {
                                  // Uses `left` and `go_on`, not the outer `timeout` and
                                  // `keep_waiting`: passing the outer values here would bypass the
                                  // limits that call_inside_callback works out.
                                  if (ws_) return ws_->call_service(service_, request, request_id, left, go_on);
                                  return client_->call(service_, request, request_id, left, go_on);
                                });
  }
  // Outside a held callback no request id is chosen here, and the caller's limits go to the
  // transport as they are.
  if (ws_) return ws_->call_service(service_, request, std::nullopt, timeout, keep_waiting);
  return client_->call(service_, request, std::nullopt, timeout, keep_waiting);
}

std::shared_ptr<TopologyEndpointGuard> Node::start_topology_guard(std::string_view kind, const std::string& topic) {
  // Resolved from the current options at each creation, so options pulled from the session
  // meanwhile are taken into account. The result may be absent, which is no error: the endpoint is
  // then created without a registration being posted.
  const auto endpoint =
      control_plane::control_plane_endpoint(options_.service_frontend, options_.host, options_.transport);
  // A fresh id per call keeps two endpoints of one node on the same topic apart in the control
  // plane. The registration and the guard must carry the same id, and the post has to come first
  // because the id is moved into the guard afterwards.
  std::string endpoint_id = common::uuid_v4_hyphenated();
  const std::string kind_word(kind);
  if (endpoint) topology_register::post_register(*endpoint, endpoint_id, name_, kind_word, topic);
  auto guard = TopologyEndpointGuard::start(std::move(endpoint_id), endpoint.value_or(""), name_, kind_word, topic);
  // The ledger learns of each guard, with or without a control-plane endpoint. The caller owns the
  // returned reference and decides how long the registration lasts: in a handle for publishers and
  // clients, in one of the node's maps for subscriptions and servers.
  ledger_->remember_topology(guard);
  return guard;
}

HighWaterMark Node::executor_hwm(HighWaterMark (Executor::*which)() const, HighWaterMark fallback) const {
  // Looks at executor_ rather than calling ensure_executor, so asking for marks does not create an
  // executor as a side effect.
  if (!executor_) return fallback;
  auto guard = executor_->lock();
  // A failed lock is not reported: the client is then made with the fallback marks. On success the
  // marks are returned by value, so nothing refers to the executor once the lock is gone.
  if (!guard) return fallback;
  return ((**guard).*which)();
}

// --- Publishers ---------------------------------------------------------------

std::expected<void, BusError> Node::ensure_bus_publisher(std::optional<HighWaterMark> hwm) {
  // The node has one bus publisher for all its topics. A later creation that names marks changes
  // them on that shared publisher, and so for the handles made earlier too; a creation without
  // marks leaves them alone.
  if (bus_publisher_) {
    if (!hwm) return {};
    return bus_publisher_->set_high_water_mark(hwm->snd, hwm->rcv);
  }
  if (auto connected = ensure_connected(); !connected) return connected;
  HighWaterMark marks = kMessageMarks;
  // Explicit marks are taken exactly as given. Otherwise they come from the attached executor, or
  // are 8/8 without one, and then the send mark is raised to kMinPublisherSendHwm if it is lower.
  // The receive mark is not raised.
  if (hwm) {
    marks = *hwm;
  } else {
    // The inner scope ends the executor's lock before the socket is made.
    if (executor_) {
      auto guard = executor_->lock();
      if (!guard) return Unexpected(guard.error());
      marks = (*guard)->message_hwm();
    }
    marks.snd = std::max(marks.snd, kMinPublisherSendHwm);
  }
  auto endpoint = options_.message_xsub_endpoint();
  if (!endpoint) return Unexpected(endpoint.error());
  auto publisher = message_bus::Publisher::with_zmq_hwm(context_, std::move(*endpoint), marks.snd, marks.rcv);
  if (!publisher) return Unexpected(zmq_helpers::with_limit_named(publisher.error(), *context_));
  // Stored only after it was made successfully, so a failed attempt leaves bus_publisher_ empty
  // and the next creation tries again.
  bus_publisher_ = std::make_shared<message_bus::Publisher>(std::move(*publisher));
  return {};
}

std::expected<TopicPublisherRaw, BusError> Node::create_publisher_raw_with_hwm(const std::string& topic,
                                                                               std::optional<HighWaterMark> hwm) {
  // Must precede the guard: a node that cannot reach the bus then returns without having announced
  // a publisher.
  if (auto connected = ensure_connected(); !connected) return Unexpected(connected.error());
  auto guard = start_topology_guard("publisher", topic);
  // `hwm` has no effect on this branch: the handle gets the WebSocket context and no bus publisher
  // is made.
  if (is_ws()) {
    auto ws = ensure_ws();
    if (!ws) return Unexpected(ws.error());
    return TopicPublisherRaw((*ws)->context(), topic, std::move(guard));
  }
  if (auto made = ensure_bus_publisher(hwm); !made) return Unexpected(made.error());
  // The guard moves into the handle, not into a map of the node, so the publisher's registration
  // lasts as long as the handle holds it.
  return TopicPublisherRaw(bus_publisher_, topic, std::move(guard));
}

// --- Subscriptions --------------------------------------------------------------

std::expected<void, BusError> Node::ensure_subscriber_connected() {
  if (auto connected = ensure_connected(); !connected) return connected;
  // The SUB socket is connected once per node; later subscriptions reuse the endpoint recorded
  // below.
  if (subscriber_endpoint_) return {};
  auto endpoint = options_.message_xpub_endpoint();
  if (!endpoint) return Unexpected(endpoint.error());
  auto executor = ensure_executor();
  if (!executor) return Unexpected(executor.error());
  auto guard = executor->lock();
  if (!guard) return Unexpected(guard.error());
  // The endpoint is recorded only after this succeeds. Recorded earlier, a failed connect would
  // make every later subscription skip the connection and subscribe on an endpoint that was not
  // set up.
  if (auto made = (*guard)->connect_subscriber(*endpoint); !made) return made;
  subscriber_endpoint_ = std::move(*endpoint);
  return {};
}

std::expected<std::uint64_t, BusError> Node::create_subscription_raw_inner(const std::string& topic,
                                                                          std::optional<std::int32_t> depth,
                                                                          TopicCallback callback,
                                                                          std::optional<CallbackGroup> group) {
  CallbackGroup chosen = group.value_or(default_group_);
  // Leaves before the executor is touched, because a "ws" node has none. A raw subscription
  // matches by prefix on both transports.
  if (is_ws()) return subscribe_ws(topic, depth, std::move(callback), std::move(chosen), TopicMatch::Prefix);
  if (auto connected = ensure_connected(); !connected) return Unexpected(connected.error());
  auto topology = start_topology_guard("subscriber", topic);
  if (depth) {
    // Before the socket is connected, so that a first subscription's depth
    // holds from the socket's creation.
    auto executor = ensure_executor();
    // This lock lives only inside the `if` block. It has to be released before
    // ensure_subscriber_connected, which takes the executor's lock itself.
    if (!executor) return Unexpected(executor.error());
    auto guard = executor->lock();
    if (!guard) return Unexpected(guard.error());
    // One depth serves as both marks: a depth of 32 sets 32/32. As the setting belongs to the
    // executor's streams and not to this topic, the last depth given applies to the other
    // subscriptions as well.
    if (auto set = (*guard)->set_stream_hwm(*depth, *depth); !set) return Unexpected(set.error());
  }
  if (auto connected = ensure_subscriber_connected(); !connected) return Unexpected(connected.error());
  auto executor = ensure_executor();
  if (!executor) return Unexpected(executor.error());
  // `callback` is deliberately not moved: keep_guarded needs the original object below, since
  // guarded forms are filed by its address.
  TopicCallback wrapped = guarded(callback);
  std::expected<std::uint64_t, BusError> id;
  {
    auto guard = executor->lock();
    if (!guard) return Unexpected(guard.error());
    // `wrapped` is copied into the executor and the node keeps the other copy. The block ends the
    // lock right after this step, so the bookkeeping below runs without it.
    id = (*guard)->subscribe(topic, wrapped, std::move(chosen), subscriber_endpoint_);
  }
  // On failure nothing has been filed under an id yet; returning drops both the wrapped callback
  // and the topology guard.
  if (!id) return id;
  keep_guarded(*id, callback, std::move(wrapped));
  store_guard(subscription_guards_, *id, std::move(topology));
  return id;
}

std::expected<std::uint64_t, BusError> Node::subscribe_ws(const std::string& topic, std::optional<std::int32_t> depth,
                                                       TopicCallback callback, CallbackGroup group, TopicMatch match) {
  // Same order as on ZeroMQ: connection first, then the registration, then the subscription
  // itself. `match` is handed to the runtime, so exact matching is done there and not by the
  // callback.
  if (auto connected = ensure_connected(); !connected) return Unexpected(connected.error());
  auto topology = start_topology_guard("subscriber", topic);
  auto ws = ensure_ws();
  if (!ws) return Unexpected(ws.error());
  auto id = (*ws)->subscribe(topic, std::move(callback), std::move(group), depth, match);
  // Without an id the guard stays in the local variable and is released on return.
  if (id) store_guard(subscription_guards_, *id, std::move(topology));
  return id;
}

std::expected<void, BusError> Node::destroy_subscription(std::uint64_t id) {
  auto removed = remove_subscription(id);
  // What the node keeps of the subscription goes only with it: a removal
  // refused (the executor is started, say) leaves a subscription that still
  // delivers, stays registered and is released with the node.
  if (!removed) return removed;
  // Reached only after the removal succeeded, for both transports.
  release_guard(subscription_guards_, id);
  drop_guarded(id);
  return {};
}

std::expected<void, BusError> Node::remove_subscription(std::uint64_t id) {
  // ensure_ws and ensure_executor may create what they return, so an id that was never subscribed
  // is still answered by the runtime or the executor and not here.
  if (is_ws()) {
    auto ws = ensure_ws();
    if (!ws) return Unexpected(ws.error());
    return (*ws)->destroy_subscription(id);
  }
  auto executor = ensure_executor();
  if (!executor) return Unexpected(executor.error());
  auto guard = executor->lock();
  if (!guard) return Unexpected(guard.error());
  return (*guard)->destroy_subscription(id);
}

// --- Clients ----------------------------------------------------------------------

std::expected<NodeServiceClientRaw, BusError> Node::create_client_raw(const std::string& service) {
  // The marks are read, and the executor's lock released, before the possible wait for the broker
  // in the call below.
  const HighWaterMark marks = executor_hwm(&Executor::service_hwm, kServiceMarks);
  return create_client_raw_with_hwm(service, marks.snd, marks.rcv);
}

std::expected<NodeServiceClientRaw, BusError> Node::create_client_raw_with_hwm(const std::string& service,
                                                                               std::int32_t snd, std::int32_t rcv) {
  if (auto connected = ensure_connected(); !connected) return Unexpected(connected.error());
  auto guard = start_topology_guard("service_client", service);
  // `snd` and `rcv` apply to ZeroMQ sockets only and are ignored here.
  if (is_ws()) {
    auto ws = ensure_ws();
    if (!ws) return Unexpected(ws.error());
    return NodeServiceClientRaw(service, (*ws)->context(), console_url_opt(), std::move(guard));
  }
  auto endpoint = options_.service_frontend_endpoint();
  if (!endpoint) return Unexpected(endpoint.error());
  // Each handle gets a ServiceClient of its own, unlike publishers, which share one. That is why
  // the marks given here affect this client alone.
  auto client = service_bus::ServiceClient::with_context_hwm(context_, std::move(*endpoint), snd, rcv);
  if (!client) return Unexpected(client.error());
  return NodeServiceClientRaw(service, std::make_shared<service_bus::ServiceClient>(std::move(*client)),
                              console_url_opt(), std::move(guard));
}

std::expected<NodeActionClientRaw, BusError> Node::create_action_client_raw(const std::string& action) {
  const HighWaterMark marks = executor_hwm(&Executor::action_hwm, kActionMarks);
  return create_action_client_raw_with_hwm(action, marks.snd, marks.rcv);
}

std::expected<NodeActionClientRaw, BusError> Node::create_action_client_raw_with_hwm(const std::string& action,
                                                                                     std::int32_t snd,
                                                                                     std::int32_t rcv) {
  // The connection check may wait up to 3 s and the registration up to 2 s more, so a creation
  // without a broker or control plane is not instant.
  if (auto connected = ensure_connected(); !connected) return Unexpected(connected.error());
  auto guard = start_topology_guard("action_client", action);
  if (is_ws()) {
    auto ws = ensure_ws();
    if (!ws) return Unexpected(ws.error());
    return NodeActionClientRaw(action, ActionClientInner{ActionClientInner::Ws{(*ws)->context()}}, console_url_opt(),
                               std::move(guard));
  }
  auto endpoint = options_.action_frontend_endpoint();
  if (!endpoint) return Unexpected(endpoint.error());
  // No action client is connected at this point: the endpoint, the context and the marks are only
  // stored for the handle. This function therefore reports a failed connection check or endpoint
  // lookup, but no socket error.
  ActionClientInner inner{ActionClientInner::Zmq{std::move(*endpoint), context_, SharedHighWaterMark({snd, rcv})}};
  return NodeActionClientRaw(action, std::move(inner), console_url_opt(), std::move(guard));
}

// --- Servers ----------------------------------------------------------------------

template <class Handler, class Register>
std::expected<ServerId, BusError> Node::create_server(const std::string& name, std::string_view kind,
                                                      bool is_service, Handler handler,
                                                      std::optional<CallbackGroup> group, Register reg) {
  // Services and both forms of action server share this path; they differ in the backend endpoint,
  // the guard map and the call made by `reg`. The refusal comes first, so that a "ws" node gets it
  // at once and not after a wait for the session.
  if (is_ws()) return Unexpected(ws_refusal(is_service ? "create_service" : "create_action_server"));
  if (auto connected = ensure_connected(); !connected) return Unexpected(connected.error());
  // Servers attach to the broker's backend side, while the clients above use the frontend of the
  // same bus.
  auto endpoint = is_service ? options_.service_backend_endpoint() : options_.action_backend_endpoint();
  if (!endpoint) return Unexpected(endpoint.error());
  CallbackGroup chosen = group.value_or(default_group_);
  // The handler is wrapped by owner_.guard before it is handed over. The node's destructor depends
  // on that: it waits for running callbacks and lets none start afterwards, which an unwrapped
  // handler would escape.
  auto executor = ensure_executor();
  if (!executor) return Unexpected(executor.error());
  // Without the executor's lock: the registration takes it itself, and not
  // while the new worker waits for a broker.
  auto id = reg(*executor, name, owner_.guard(std::move(handler)), std::move(chosen), std::move(*endpoint));
  if (!id) return Unexpected(id.error());
  // Registered only once the executor took the server.
  store_guard(is_service ? service_guards_ : action_server_guards_, *id, start_topology_guard(kind, name));
  return ServerId{name, *id};
}

std::expected<ServerId, BusError> Node::create_service_raw_inner(const std::string& service, ServiceHandler handler,
                                                                 std::optional<CallbackGroup> group,
                                                                 std::optional<HighWaterMark> hwm) {
  // The marks stay optional all the way to the executor, so an absent value is not replaced by a
  // node default as it is for clients.
  return create_server(service, "service_server", true, std::move(handler), std::move(group),
                       [hwm](const ExecutorHandle& ex, const std::string& name, ServiceHandler h, CallbackGroup g,
                             std::string endpoint) {
                         return ex.register_service(name, std::move(h), std::move(g), std::move(endpoint),
                                                    std::nullopt, hwm);
                       });
}

std::expected<ServerId, BusError> Node::create_action_server_raw_inner(const std::string& action,
                                                                       BatchActionHandler handler,
                                                                       std::optional<CallbackGroup> group,
                                                                       std::optional<HighWaterMark> hwm) {
  // Batch and live handlers are registered under the same kind and their guards go into the same
  // map, so destroy_action_server serves both.
  return create_server(action, "action_server", false, std::move(handler), std::move(group),
                       [hwm](const ExecutorHandle& ex, const std::string& name, BatchActionHandler h, CallbackGroup g,
                             std::string endpoint) {
                         return ex.register_action(name, std::move(h), std::move(g), std::move(endpoint),
                                                   std::nullopt, hwm);
                       });
}

std::expected<ServerId, BusError> Node::create_action_server_raw_live_with_qos_inner(
    const std::string& action, LiveActionHandler handler, std::optional<CallbackGroup> group,
    std::optional<HighWaterMark> hwm) {
  return create_server(action, "action_server", false, std::move(handler), std::move(group),
                       [hwm](const ExecutorHandle& ex, const std::string& name, LiveActionHandler h, CallbackGroup g,
                             std::string endpoint) {
                         return ex.register_action_live(name, std::move(h), std::move(g), std::move(endpoint),
                                                        std::nullopt, hwm);
                       });
}

std::expected<void, BusError> Node::destroy_service(const ServerId& server) {
  // Only the id selects the server; the name inside ServerId is not compared.
  if (is_ws()) return Unexpected(ws_refusal("destroy_service"));
  release_guard(service_guards_, server.id);
  auto executor = ensure_executor();
  if (!executor) return Unexpected(executor.error());
  auto guard = executor->lock();
  if (!guard) return Unexpected(guard.error());
  return (*guard)->destroy_service(server.id);
}

std::expected<void, BusError> Node::destroy_action_server(const ServerId& server) {
  if (is_ws()) return Unexpected(ws_refusal("destroy_action_server"));
  release_guard(action_server_guards_, server.id);
  auto executor = ensure_executor();
  if (!executor) return Unexpected(executor.error());
  auto guard = executor->lock();
  if (!guard) return Unexpected(guard.error());
  return (*guard)->destroy_action_server(server.id);
}

std::expected<void, BusError> Node::connect_action_client() {
  if (is_ws()) return Unexpected(ws_refusal("connect_action_client (use create_action_client)"));
  // There is no ensure_connected here: the endpoint is taken from the options as they stand, and a
  // failed lookup is returned without waiting for the session.
  auto endpoint = options_.action_frontend_endpoint();
  if (!endpoint) return Unexpected(endpoint.error());
  auto executor = ensure_executor();
  if (!executor) return Unexpected(executor.error());
  auto guard = executor->lock();
  if (!guard) return Unexpected(guard.error());
  return (*guard)->connect_action_client(std::move(*endpoint));
}

// --- Timers -----------------------------------------------------------------------

std::expected<std::uint64_t, BusError> Node::create_timer(std::chrono::nanoseconds period, TimerCallback callback,
                                                         std::optional<CallbackGroup> group) {
  // No connection check and no topology guard: a timer can be created before any broker answers.
  CallbackGroup chosen = group.value_or(default_group_);
  if (is_ws()) {
    // Any period, zero included: a zero-period timer is due at every poll.
    auto ws = ensure_ws();
    if (!ws) return Unexpected(ws.error());
    return (*ws)->create_timer(period, std::move(callback), std::move(chosen));
  }
  auto executor = ensure_executor();
  if (!executor) return Unexpected(executor.error());
  auto guard = executor->lock();
  if (!guard) return Unexpected(guard.error());
  // The id is recorded because an executor can serve several nodes, and this set tells which of
  // its timers belong to this one. Timers of a "ws" node are not entered.
  auto id = (*guard)->create_timer(period, owner_.guard(std::move(callback)), std::move(chosen));
  if (id) timer_ids_.insert(*id);
  return id;
}

std::expected<void, BusError> Node::cancel_timer(std::uint64_t id) {
  if (is_ws()) {
    auto ws = ensure_ws();
    if (!ws) return Unexpected(ws.error());
    return (*ws)->cancel_timer(id);
  }
  auto executor = ensure_executor();
  if (!executor) return Unexpected(executor.error());
  auto guard = executor->lock();
  if (!guard) return Unexpected(guard.error());
  auto cancelled = (*guard)->cancel_timer(id);
  // A refused cancellation keeps the id, since the timer may still be running and has to remain
  // known as the node's own.
  if (cancelled) timer_ids_.erase(id);
  return cancelled;
}

// --- One message ------------------------------------------------------------------

std::expected<std::optional<std::string>, BusError> Node::wait_for_message(
    const std::string& topic, std::optional<std::chrono::nanoseconds> timeout, TopicMatch match,
    const std::function<bool()>& keep_waiting) {
  if (is_ws()) return wait_for_message_ws(topic, timeout, match, keep_waiting);
  if (auto connected = ensure_connected(); !connected) return Unexpected(connected.error());
  auto endpoint = options_.message_xpub_endpoint();
  if (!endpoint) return Unexpected(endpoint.error());
  // A private socket keeps the wait independent of the executor's SUB socket and its marks. It is
  // not registered with the control plane and closes when this function returns.
  auto subscriber = message_bus::Subscriber::with_context_hwm(context_, std::move(*endpoint), 8, 8);
  if (!subscriber) return Unexpected(subscriber.error());
  if (auto subscribed = subscriber->subscribe(topic); !subscribed) return Unexpected(subscribed.error());
  // The subscription is a byte prefix: an exact match passes over longer
  // topics, within the one deadline.
  const auto deadline = timeout ? std::optional(common::saturating_add(std::chrono::steady_clock::now(), *timeout))
                                : std::nullopt;
  // Three cases: with a time-out, the deadline alone ends the wait and `keep_waiting` is not
  // asked; without one but with `keep_waiting`, receiving is cut into slices; with neither, it
  // blocks until a message or an error arrives.
  const bool watched = !deadline && keep_waiting;
  for (;;) {
    std::optional<std::chrono::nanoseconds> left;
    // Worked out anew in each round from the one deadline: with a time-out of 1 s and a
    // passed-over message after 300 ms, the next receive gets about 700 ms. The floor of zero
    // keeps a deadline already passed from giving a negative wait.
    if (deadline) left = std::max(std::chrono::nanoseconds::zero(), *deadline - std::chrono::steady_clock::now());
    if (watched) left = kWaitSlice;
    auto message = subscriber->receive(left);
    if (!message) {
      // Only a time-out counts as "no message"; other errors reach the caller. When watched, a
      // time-out merely marks the end of a 50 ms slice, and `keep_waiting` decides whether another
      // follows.
      if (message.error().kind() != BusErrorKind::Timeout) return Unexpected(message.error());
      if (watched && keep_waiting()) continue;
      return std::optional<std::string>();
    }
    // For topic "arm" the socket also delivers "arm/left". A prefix match returns it, while an
    // exact match drops it and goes round again.
    if (match == TopicMatch::Prefix || message->topic == topic) {
      return std::optional<std::string>(std::move(message->payload));
    }
  }
}

// A temporary subscription, polled through spin_once, so that the node's
// other callbacks and timers run during the wait too.
std::expected<std::optional<std::string>, BusError> Node::wait_for_message_ws(
    const std::string& topic, std::optional<std::chrono::nanoseconds> timeout, TopicMatch match,
    const std::function<bool()>& keep_waiting) {
  struct Slot {
    std::mutex mutex;
    std::optional<std::string> message;
  };
  using Clock = std::chrono::steady_clock;
  // Shared with the callback, not a local captured by reference: if the unsubscription below
  // fails, the callback may still be called after this function has returned.
  auto slot = std::make_shared<Slot>();
  auto keep_first = make_topic_callback([slot](std::string_view payload) {
    std::lock_guard lock(slot->mutex);
    // Later messages are ignored, so several arriving in one poll still yield the first.
    if (!slot->message) slot->message.emplace(payload);
  });
  // Unlike the private ZeroMQ subscriber, this is an ordinary subscription of the node: it is
  // registered with the control plane and must be destroyed again on each way out from here on.
  auto id = subscribe_ws(topic, std::nullopt, std::move(keep_first), default_group_, match);
  if (!id) return Unexpected(id.error());
  // From here: the subscription's creation may wait for the control plane.
  const auto deadline = timeout ? common::saturating_add(Clock::now(), *timeout) : Clock::time_point::max();
  // Starts as success. A polling error is kept here instead of being returned at once, so that the
  // loop's exits all pass through the unsubscription.
  std::expected<void, BusError> outcome;
  for (;;) {
    {
      // The block releases the mutex before spin_once. The callback run by spin_once takes the
      // same mutex, so holding it across the poll would deadlock.
      std::lock_guard lock(slot->mutex);
      // Checked before the deadline, so a message that arrived during the last slice is still
      // returned.
      if (slot->message) break;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    // A time-out of 120 ms gives slices of at most about 50, 50 and 20 ms. Without a time-out the
    // deadline is the clock's maximum, so each slice is 50 ms.
    const auto slice = std::min(std::chrono::nanoseconds(kWaitSlice), std::chrono::nanoseconds(deadline - now));
    if (auto polled = spin_once(slice); !polled) {
      outcome = Unexpected(polled.error());
      break;
    }
    // Asked once per poll, and only when no time-out was given; a message received in that poll
    // loses out if the answer is false only until the check of the slot at the end.
    if (!timeout && keep_waiting && !keep_waiting()) break;
  }
  // A failure is only logged: the message, if one came, is worth more to the caller than the
  // clean-up's error.
  if (auto removed = destroy_subscription(*id); !removed) {
    KORVANE_DEBUG("korvane::runtime::node", "wait_for_message unsubscribe: {}", removed.error().to_string());
  }
  if (!outcome) return Unexpected(outcome.error());
  // Locked again because a subscription that could not be removed might still deliver. An empty
  // slot is returned as it is and means no message.
  std::lock_guard lock(slot->mutex);
  return std::move(slot->message);
}

}  // namespace korvane::runtime
