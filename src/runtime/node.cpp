/*
 * Ties a node to its broker session and to what runs its callbacks: a ZeroMQ executor, or a
 * WebSocket runtime when is_ws() holds. Whichever of the two is absent is made on first need.
 * Endpoints the session learns reach the node and its ledger through pull_options. After a lost
 * connection returns, one hook, run by the session or by the relay, restores the ledger and has
 * the executor's workers announce themselves again. Teardown first takes the node's registrations
 * out of the executor, then stops the session, then drops what may refer to either.
 */
#include "runtime/node.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "common/log.hpp"
#include "zmq_helpers/context.hpp"

namespace korvane::runtime {
namespace {

using errors::BusError;
using Unexpected = std::unexpected<BusError>;

constexpr auto kConnectWait = std::chrono::seconds(3);
// Poll length for a WebSocket spin_once without a time-out; a ZeroMQ node passes the missing
// time-out on to its executor instead.
constexpr std::int64_t kWsDefaultPollMs = 250;
constexpr std::string_view kNodeTarget = "korvane::runtime::node";

// The result is a view into `text` and must not outlive it. Blank text gives an empty view; for "
// ab\n" the first kept index is 1 and the last is 2, so the length is 2.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// A ZeroMQ node whose endpoints were given or discovered, or an in-process
// node, may open sockets whatever its session says.
bool endpoints_known(const NodeOptions& o) {
  // This test comes first, so a WebSocket node never counts as known, whatever endpoints its
  // options carry.
  if (o.transport == "ws") return false;
  return o.message_xsub || o.message_xpub || o.service_frontend || o.service_backend || o.action_backend ||
         o.action_frontend || o.transport == "inproc";
}

// What the reconnect hook restores. It holds the session only weakly: the
// hook is stored in the session's own shared state.
struct RestoreTarget {
  std::weak_ptr<SessionShared> session;
  std::shared_ptr<ControlPlaneLedger> ledger;
  // A copy made with the hook, so a hook built before an executor was attached does not see it;
  // attach_executor therefore installs a new one.
  std::optional<ExecutorHandle> executor;

  void run() const {
    const auto shared = session.lock();
    const NodeOptions options = shared ? shared->options() : NodeOptions::empty_endpoints("localhost");
    // The endpoints are refreshed before the restore because the broker that came back may be at
    // other ones. If the session is gone, the empty localhost options stand in.
    ledger->update_endpoints(options.service_frontend, options.host, options.transport);
    ledger->restore();
    if (!executor) return;
    if (auto guard = executor->lock()) (*guard)->resend_worker_ready();
  }
};

// A failure is logged and leaves the node without a runtime, which
// ensure_ws makes on first need.
std::unique_ptr<ws_runtime::WsRuntime> start_ws_runtime(const NodeOptions& options, const BrokerSession& session) {
  if (options.transport != "ws") return nullptr;
  auto url = options.resolved_ws_url();
  // Without a URL there is nothing to start yet; ensure_ws resolves it again and returns the error
  // to its caller.
  if (!url) return nullptr;
  auto made = ws_runtime::WsRuntime::create(*url, session.handle());
  if (!made) {
    KORVANE_ERROR(kNodeTarget, "failed to start ws runtime: {}", made.error().to_string());
    return nullptr;
  }
  return std::move(*made);
}

// Negative time-outs become 0 and fractions are cut off: 1.9 ms gives 1, and anything below 1 ms
// gives 0.
std::int64_t whole_ms(std::chrono::nanoseconds timeout) {
  if (timeout.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
}

}  // namespace

// The session runs the hook itself only on a change from reconnecting
// straight to connected. A ZeroMQ node that lost its broker comes back
// through connecting ("retry"), so the relay runs the same hook when a
// connected state follows a loss by that road: the broker the workers
// announced themselves to may be a new one that knows none of them.
struct Node::ReconnectRelay {
  std::mutex mutex;
  ReconnectHook hook;
  // Set on entering reconnecting and cleared on reaching connected; guarded by the mutex, as is
  // the hook.
  bool lost = false;

  // For reconnecting, connecting, connected, the first step sets `lost`, the second leaves it, and
  // the third runs the hook. A first connection has `lost` false and runs nothing; going straight
  // from reconnecting to connected only clears it, since the session runs the hook then.
  void on_change(ConnectionState old_state, ConnectionState new_state) {
    ReconnectHook run;
    {
      std::lock_guard lock(mutex);
      if (new_state == ConnectionState::reconnecting) lost = true;
      if (new_state != ConnectionState::connected) return;
      if (lost && old_state != ConnectionState::reconnecting) run = hook;
      lost = false;
    }
    // Runs on a copy after the mutex is released: the hook locks the executor and restores the
    // ledger, and the node's destructor needs this mutex meanwhile.
    if (run) (*run)();
  }
};

Node::Node(std::string name, NodeOptions options, std::shared_ptr<zmq::context_t> context,
           std::unique_ptr<BrokerSession> session, std::shared_ptr<ControlPlaneLedger> ledger)
    : name_(std::move(name)),
      options_(std::move(options)),
      context_(std::move(context)),
      default_group_(CallbackGroupType::MutuallyExclusive),
      session_(std::move(session)),
      ledger_(std::move(ledger)),
      relay_(std::make_shared<ReconnectRelay>()) {}

std::expected<Node, BusError> Node::with_options(std::string name, NodeOptions options) {
  auto context = zmq_helpers::started_context();
  if (!context) return std::unexpected(context.error());
  return with_context_options(std::move(*context), std::move(name), std::move(options));
}

std::expected<Node, BusError> Node::with_context_options(std::shared_ptr<zmq::context_t> context, std::string name,
                                                         NodeOptions options, SessionSettings settings) {
  // The session gets a clone because the original options are moved into the node below, after the
  // ledger has read its endpoints from them.
  auto session = std::make_unique<BrokerSession>(BrokerSession::start(options.clone(), settings));
  auto ledger = ControlPlaneLedger::create();
  ledger->update_endpoints(options.service_frontend, options.host, options.transport);
  Node node(std::move(name), std::move(options), std::move(context), std::move(session), std::move(ledger));
  // The callback holds the relay weakly and does not capture the node, which is returned by value
  // and may move. Once the relay is gone, a late event does nothing.
  std::weak_ptr<ReconnectRelay> relay = node.relay_;
  node.session_->add_on_connection_event(
      make_connection_event_callback([relay](ConnectionState old_state, ConnectionState new_state, std::string_view) {
        if (auto r = relay.lock()) r->on_change(old_state, new_state);
      }));
  node.install_reconnect_hook();
  node.ws_ = start_ws_runtime(node.options_, *node.session_);
  return node;
}

void Node::release_registrations() {
  if (!session_) return;  // moved from
  if (executor_) {
    // The ids are gathered first and handed over in one release under a single executor lock. If
    // the lock cannot be had, that step is skipped, but the owner is still closed.
    OwnedRegistrations owned;
    for (const auto& [id, guard] : subscription_guards_) owned.subscriptions.push_back(id);
    for (const auto& [id, guard] : service_guards_) owned.services.push_back(id);
    for (const auto& [id, guard] : action_server_guards_) owned.action_servers.push_back(id);
    owned.timers.assign(timer_ids_.begin(), timer_ids_.end());
    if (auto guard = executor_->lock()) (*guard)->release(owned);
  }
  // The executor no longer hands anything of this node to a callback;
  // what it handed out before does nothing from here on, once it returns.
  owner_.close();
}

// Subscriptions that share a callback object must share its wrapper too, because a callback's
// identity is that of its shared object. A new wrapper is not stored here; keep_guarded does that
// once there is a subscription id.
TopicCallback Node::guarded(const TopicCallback& callback) const {
  if (auto it = guarded_topic_callbacks_.find(callback.get()); it != guarded_topic_callbacks_.end()) {
    return it->second.guarded;
  }
  return owner_.guard(callback);
}

// Counts the subscriptions per callback object. With ids 1 and 2 on one callback the count is 2;
// dropping 1 leaves the wrapper in place, and dropping 2 erases it. A wrapper already stored is
// kept over the one passed in.
void Node::keep_guarded(std::uint64_t id, const TopicCallback& callback, TopicCallback guarded) {
  GuardedTopicCallback& entry = guarded_topic_callbacks_[callback.get()];
  if (!entry.guarded) entry.guarded = std::move(guarded);
  ++entry.subscriptions;
  subscription_callbacks_.emplace(id, callback.get());
}

void Node::drop_guarded(std::uint64_t id) {
  const auto subscription = subscription_callbacks_.find(id);
  if (subscription == subscription_callbacks_.end()) return;
  // Used without a check for end(): keep_guarded fills both maps together, so a listed
  // subscription has its entry here. Unknown ids have already returned above.
  const auto entry = guarded_topic_callbacks_.find(subscription->second);
  if (--entry->second.subscriptions == 0) guarded_topic_callbacks_.erase(entry);
  subscription_callbacks_.erase(subscription);
}

Node::~Node() {
  release_registrations();
  if (session_) {
    session_->shutdown();
    // The hook holds the executor; the session's state may outlive the node.
    session_->set_reconnect_hook(nullptr);
  }
  // The relay keeps a second copy of the hook, and with it the executor handle, so it must be
  // cleared as well.
  if (relay_) {
    std::lock_guard lock(relay_->mutex);
    relay_->hook.reset();
  }
  // The WebSocket runtime was created from the session's handle and goes before the session.
  // context_ is not reset here, so the node's reference to it lasts until after this body.
  executor_.reset();
  owned_executor_.reset();
  ws_.reset();
  bus_publisher_.reset();
  parameters_ = ParameterStore();
  subscription_guards_.clear();
  service_guards_.clear();
  action_server_guards_.clear();
  session_.reset();
  ledger_.reset();
}

void Node::add_on_connection_event(ConnectionEventCallback callback) {
  session_->add_on_connection_event(std::move(callback));
}

ConnectionState Node::connection_state() const { return session_->state(); }

bool Node::wait_for_broker(std::optional<std::chrono::nanoseconds> timeout) {
  const bool connected = session_->wait_for_broker(timeout);
  // Pulled even when the wait failed, so the node takes over whatever options the session has by
  // then.
  pull_options();
  return connected;
}

void Node::pull_options() {
  // Replaces the node's copy as a whole, so a change made only to options_ is lost at the next
  // pull.
  options_ = session_->options();
  ledger_->update_endpoints(options_.service_frontend, options_.host, options_.transport);
}

// Known endpoints are enough even while the session is not connected, so such a ZeroMQ node
// returns at once. Otherwise the call blocks for up to 3 seconds and checks again with fresh
// options.
std::expected<void, BusError> Node::ensure_connected() {
  pull_options();
  if (session_->state() == ConnectionState::connected || endpoints_known(options_)) return {};
  (void)session_->wait_for_broker(kConnectWait);
  pull_options();
  const ConnectionState state = session_->state();
  if (state == ConnectionState::connected || endpoints_known(options_)) return {};
  return Unexpected(BusError::protocol(fmt::format(
      "node not connected to broker (state={}); call wait_for_broker() or start a broker process", state)));
}

std::optional<std::string> Node::console_url_opt() const {
  // A blank api_url counts as unset, so a WebSocket node then falls through to its ws_url.
  if (options_.api_url) {
    const std::string_view trimmed = trim(*options_.api_url);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // A WebSocket node's RPC URL is the broker's API URL: known before any
  // discovery has filled `api_url`.
  if (is_ws() && options_.ws_url && !trim(*options_.ws_url).empty()) return options_.ws_url;
  return std::nullopt;
}

void Node::install_reconnect_hook() {
  auto hook = make_reconnect_hook(
      [target = RestoreTarget{session_->shared(), ledger_, executor_}] { target.run(); });
  {
    std::lock_guard lock(relay_->mutex);
    // The session and the relay get the same hook, so both ways back to connected restore the same
    // things.
    relay_->hook = hook;
  }
  session_->set_reconnect_hook(std::move(hook));
}

std::expected<void, BusError> Node::attach_executor(ExecutorHandle handle) {
  if (is_ws()) return Unexpected(BusError::protocol("WebSocket RPC node cannot attach to a ZMQ executor"));
  if (executor_) return Unexpected(BusError::protocol("node is already added to an executor"));
  executor_.emplace(std::move(handle));
  // The hook installed earlier captured an empty executor_; without a new one, a reconnect would
  // not make the workers announce themselves again.
  install_reconnect_hook();
  return {};
}

std::expected<ExecutorHandle, BusError> Node::ensure_executor() {
  if (is_ws()) {
    return Unexpected(
        BusError::protocol("WebSocket RPC node does not use a ZMQ executor; use spin() on the node directly"));
  }
  if (!executor_) {
    // Built on the node's own context, since inproc endpoints are reachable only within one ZeroMQ
    // context.
    auto made = SingleThreadedExecutor::with_context(context_);
    if (!made) return Unexpected(made.error());
    if (auto attached = attach_executor(*made); !attached) return Unexpected(attached.error());
    // Keeps an executor made here alive with the node; for one attached from outside the node
    // holds only the handle.
    owned_executor_ = std::move(*made);
  }
  return *executor_;
}

// Also the second chance after start_ws_runtime came back empty. The returned pointer stays owned
// by the node.
std::expected<ws_runtime::WsRuntime*, BusError> Node::ensure_ws() {
  if (!ws_) {
    auto url = options_.resolved_ws_url();
    if (!url) return Unexpected(url.error());
    auto made = ws_runtime::WsRuntime::create(*url, session_->handle());
    if (!made) return Unexpected(made.error());
    ws_ = std::move(*made);
  }
  return ws_.get();
}

std::expected<void, BusError> Node::spin() {
  if (is_ws()) {
    auto ws = ensure_ws();
    if (!ws) return Unexpected(ws.error());
    return (*ws)->spin();
  }
  auto executor = ensure_executor();
  if (!executor) return Unexpected(executor.error());
  return executor->spin();
}

std::expected<bool, BusError> Node::spin_once(std::optional<std::chrono::nanoseconds> timeout) {
  if (is_ws()) {
    auto ws = ensure_ws();
    if (!ws) return Unexpected(ws.error());
    (*ws)->spinning()->mark_running();
    return (*ws)->poll_once(timeout ? whole_ms(*timeout) : kWsDefaultPollMs);
  }
  auto executor = ensure_executor();
  if (!executor) return Unexpected(executor.error());
  return executor->spin_once(timeout);
}

void Node::shutdown_ws_runtime() {
  if (ws_) ws_->shutdown();
}

// Only asks for the stop and does not wait for a running round. The flag belongs to the executor,
// so other nodes attached to it stop being served as well.
std::expected<void, BusError> Node::shutdown() {
  session_->shutdown();
  if (is_ws()) {
    shutdown_ws_runtime();
    return {};
  }
  if (!executor_) return {};
  auto guard = executor_->lock();
  if (!guard) return Unexpected(guard.error());
  (*guard)->running()->request_stop();
  return {};
}

// Makes the executor or WebSocket runtime if there is none yet, so the flag can be taken before
// the first spin and later used without going through the node.
std::expected<std::shared_ptr<RunFlag>, BusError> Node::shutdown_handle() {
  if (is_ws()) {
    auto ws = ensure_ws();
    if (!ws) return Unexpected(ws.error());
    return (*ws)->spinning();
  }
  auto executor = ensure_executor();
  if (!executor) return Unexpected(executor.error());
  auto guard = executor->lock();
  if (!guard) return Unexpected(guard.error());
  return (*guard)->running();
}

std::expected<Node, BusError> create_node_with_options(const ExecutorHandle& executor, std::string name,
                                                       NodeOptions options) {
  std::shared_ptr<zmq::context_t> context;
  {
    // The lock covers only reading the context and is released before the session starts, so
    // rounds are not held up by it.
    auto guard = executor.lock();
    if (!guard) return Unexpected(guard.error());
    context = (*guard)->context();
  }
  auto node = Node::with_context_options(std::move(context), std::move(name), std::move(options));
  if (!node) return node;
  // Options for a WebSocket node get this far and are refused here; the node just made is then
  // destroyed, which shuts its session down.
  if (auto attached = node->attach_executor(executor); !attached) return Unexpected(attached.error());
  return node;
}

}  // namespace korvane::runtime
