#include "runtime/session.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "discovery/http.hpp"

namespace korvane::runtime {

namespace {

constexpr std::string_view kLogSession = "korvane::runtime::session";

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// A callback that throws must not take the session thread (or a WebSocket
// runtime's task) down with it, nor keep the later callbacks from running.
template <typename Call>
void run_guarded(std::string_view what, Call call) {
  try {
    call();
  } catch (const std::exception& e) {
    KORVANE_WARN(kLogSession, "{} failed: {}", what, e.what());
  } catch (...) {
    KORVANE_WARN(kLogSession, "{} failed: unknown exception", what);
  }
}

}  // namespace

ConnectionEventCallback make_connection_event_callback(ConnectionEventFn fn) {
  return std::make_shared<const ConnectionEventFn>(std::move(fn));
}

ReconnectHook make_reconnect_hook(std::function<void()> fn) {
  return std::make_shared<const std::function<void()>>(std::move(fn));
}

bool needs_discovery(const NodeOptions& o) {
  if (o.transport == "ws") return true;
  const bool any_endpoint = o.message_xsub || o.message_xpub || o.service_frontend || o.service_backend ||
                            o.action_backend || o.action_frontend;
  if (!any_endpoint && o.transport != "inproc") return true;
  return present(o.api_url);
}

// ---- SessionShared ----

SessionShared::SessionShared(NodeOptions options, SessionSettings settings) : settings_(settings) {
  inner_.is_ws = options.transport == "ws";
  inner_.transport_up = !inner_.is_ws;
  inner_.options = std::move(options);
}

ConnectionState SessionShared::state() const {
  std::lock_guard lock(mu_);
  return inner_.state;
}

NodeOptions SessionShared::options() const {
  std::lock_guard lock(mu_);
  return inner_.options;
}

void SessionShared::add_callback(ConnectionEventCallback callback) {
  if (!callback) return;
  std::lock_guard lock(mu_);
  inner_.callbacks.push_back(std::move(callback));
}

void SessionShared::set_reconnect_hook(ReconnectHook hook) {
  ReconnectHook previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(inner_.reconnect_hook, std::move(hook));
  }
  // `previous` is released here, outside the lock: it may hold the last
  // reference to something whose release takes other locks.
}

void SessionShared::set_state(ConnectionState next, std::string_view reason) {
  ConnectionState old;
  std::vector<ConnectionEventCallback> callbacks;
  ReconnectHook hook;
  {
    std::lock_guard lock(mu_);
    old = inner_.state;
    if (next == old || (old == ConnectionState::shutdown && next != ConnectionState::shutdown)) return;
    inner_.state = next;
    ++inner_.changes;
    callbacks = inner_.callbacks;
    if (old == ConnectionState::reconnecting && next == ConnectionState::connected) hook = inner_.reconnect_hook;
  }
  changed_.notify_all();
  for (const auto& callback : callbacks) {
    run_guarded("connection event callback", [&] { (*callback)(old, next, reason); });
  }
  if (hook) run_guarded("reconnect hook", [&] { (*hook)(); });
}

bool SessionShared::wait_for_broker(std::optional<std::chrono::nanoseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (timeout) {
    const auto now = Clock::now();
    const auto wait = std::max(*timeout, std::chrono::nanoseconds::zero());
    // A deadline the clock cannot represent is no deadline at all.
    if (wait < Clock::time_point::max() - now) deadline = now + std::chrono::duration_cast<Clock::duration>(wait);
  }
  std::unique_lock lock(mu_);
  for (;;) {
    if (inner_.state == ConnectionState::connected) return true;
    if (inner_.state == ConnectionState::shutdown || stop_.load()) return false;
    if (!deadline) {
      changed_.wait(lock);
      continue;
    }
    if (Clock::now() >= *deadline) return false;
    if (changed_.wait_until(lock, *deadline) == std::cv_status::timeout) {
      return inner_.state == ConnectionState::connected;
    }
  }
}

// ---- SessionHandle ----

void SessionHandle::note_transport_up(std::string_view reason) const {
  {
    std::lock_guard lock(shared_->mu_);
    shared_->inner_.transport_up = true;
  }
  shared_->set_state(ConnectionState::connected, reason);
}

void SessionHandle::note_transport_down(std::string_view reason) const {
  ConnectionState state;
  {
    std::lock_guard lock(shared_->mu_);
    shared_->inner_.transport_up = false;
    state = shared_->inner_.state;
  }
  if (state == ConnectionState::connecting || state == ConnectionState::connected) {
    shared_->set_state(ConnectionState::reconnecting, reason);
  }
}

// ---- The session thread ----

struct SessionThread {
  std::shared_ptr<SessionShared> s;

  struct Gate {
    bool is_ws;
    bool transport_up;
    bool ws_closed() const { return is_ws && !transport_up; }
    bool ws_open() const { return is_ws && transport_up; }
  };

  Gate transport_gate() const {
    std::lock_guard lock(s->mu_);
    return {s->inner_.is_ws, s->inner_.transport_up};
  }

  // Returns whether the session is stopping. Any change of state, and the
  // shutdown, ends the wait early.
  bool wait_interruptible(std::chrono::milliseconds duration) const {
    if (s->stop_.load()) return true;
    std::unique_lock lock(s->mu_);
    if (s->stop_.load() || s->inner_.state == ConnectionState::shutdown) return true;
    // Waits out the whole duration through spurious wake-ups, so that the
    // back-off pauses hold.
    const std::uint64_t at_start = s->inner_.changes;
    s->changed_.wait_for(lock, duration, [&] { return s->stop_.load() || s->inner_.changes != at_start; });
    return s->stop_.load();
  }

  std::expected<NodeOptions, std::string> try_discover() const {
    NodeOptions copy = s->options();
    std::string base;
    if (present(copy.api_url)) {
      base = *copy.api_url;
    } else if (present(copy.ws_url)) {
      base = *copy.ws_url;
    } else {
      base = discovery::DiscoverOpts::for_host(copy.host).api_url;
    }
    discovery::DiscoverOpts opts{std::move(base), std::nullopt, s->settings_.discover_timeout};
    auto found = NodeOptions::discover(std::move(copy), std::move(opts));
    if (!found) return std::unexpected(found.error().to_string());
    return std::move(*found);
  }

  void apply_discovered(NodeOptions options) const {
    std::lock_guard lock(s->mu_);
    s->inner_.options = std::move(options);
    s->inner_.warned = false;
  }

  // True when this was the first failure since start or the last success.
  bool mark_warned() const {
    std::lock_guard lock(s->mu_);
    return !std::exchange(s->inner_.warned, true);
  }

  void run() const {
    const SessionSettings& cfg = s->settings_;
    if (needs_discovery(s->options())) {
      s->set_state(ConnectionState::discovering, "start discover");
    } else {
      s->set_state(ConnectionState::connecting, "endpoints known");
      s->set_state(ConnectionState::connected, "local endpoints");
    }
    std::chrono::milliseconds pause = cfg.first_pause;
    while (!s->stop_.load()) {
      const ConnectionState state = s->state();
      if (state == ConnectionState::shutdown) break;
      const bool discover = needs_discovery(s->options());
      if (state == ConnectionState::connected) {
        if (wait_interruptible(cfg.liveness_interval)) break;
        if (discover && !check_liveness()) pause = cfg.first_pause;
        continue;
      }
      if (!discover) {
        s->set_state(ConnectionState::connected, "local endpoints");
        pause = cfg.first_pause;
        continue;
      }
      if (state == ConnectionState::connecting && transport_gate().ws_closed()) {
        if (wait_interruptible(cfg.ws_recheck_interval)) break;
        continue;
      }
      if (!discover_once(state)) {
        if (wait_interruptible(pause)) break;
        pause = std::min(pause * 2, cfg.max_pause);
      } else {
        pause = cfg.first_pause;
      }
    }
    s->set_state(ConnectionState::shutdown, "session stopped");
  }

  // One liveness check; false when it found the broker gone.
  bool check_liveness() const {
    auto found = try_discover();
    if (found) {
      apply_discovered(std::move(*found));
      return true;
    }
    KORVANE_DEBUG(kLogSession, "broker liveness lost: {}", found.error());
    // A WebSocket node whose socket is open stays connected.
    if (transport_gate().ws_open()) return true;
    s->set_state(ConnectionState::reconnecting, "liveness lost");
    return false;
  }

  // One discovery attempt from a state other than connected; `state` is the
  // one read at the start of this turn.
  bool discover_once(ConnectionState state) const {
    if (state == ConnectionState::created || state == ConnectionState::discovering) {
      s->set_state(ConnectionState::discovering, "discover");
    } else if (state == ConnectionState::reconnecting) {
      s->set_state(ConnectionState::connecting, "retry");
    }
    auto found = try_discover();
    if (found) {
      apply_discovered(std::move(*found));
      if (transport_gate().ws_closed()) {
        s->set_state(ConnectionState::connecting, "discover ok, waiting for socket");
      } else {
        s->set_state(ConnectionState::connected, "discover ok");
      }
      return true;
    }
    if (mark_warned()) {
      KORVANE_WARN(kLogSession, "auto-discover failed for node (start broker / check --api-listen): {}", found.error());
    } else {
      KORVANE_DEBUG(kLogSession, "auto-discover retry failed: {}", found.error());
    }
    if (transport_gate().ws_open()) {
      s->set_state(ConnectionState::connected, "ws up");
    } else if (state == ConnectionState::reconnecting) {
      s->set_state(ConnectionState::reconnecting, "discover failed");
    } else {
      s->set_state(ConnectionState::discovering, "discover failed");
    }
    return false;
  }

  void operator()() const {
    common::set_current_thread_name("korv-session");
    run_guarded("session thread", [&] { run(); });
  }
};

// ---- BrokerSession ----

BrokerSession BrokerSession::start(NodeOptions options, SessionSettings settings,
                                   std::vector<ConnectionEventCallback> callbacks) {
  BrokerSession session(std::make_shared<SessionShared>(std::move(options), settings));
  for (auto& callback : callbacks) session.shared_->add_callback(std::move(callback));
  try {
    session.thread_.emplace(SessionThread{session.shared_});
  } catch (const std::exception& e) {
    KORVANE_ERROR(kLogSession, "cannot start session thread: {}", e.what());
  } catch (...) {
    KORVANE_ERROR(kLogSession, "cannot start session thread");
  }
  return session;
}

BrokerSession::BrokerSession(BrokerSession&& other) noexcept : shared_(std::move(other.shared_)) {
  std::lock_guard lock(other.thread_mu_);
  thread_ = std::exchange(other.thread_, std::nullopt);
}

BrokerSession::~BrokerSession() {
  shutdown();
  // A handle left by shutdown() belongs to the thread this runs on: the
  // last owner let go inside a callback on the session thread, which ends
  // by itself once the callback returns, holding only the shared state.
  std::lock_guard lock(thread_mu_);
  if (thread_) thread_->detach();
}

bool BrokerSession::wait_for_broker(std::optional<std::chrono::nanoseconds> timeout) const {
  return shared_->wait_for_broker(timeout);
}

bool BrokerSession::has_thread() const {
  std::lock_guard lock(thread_mu_);
  return thread_.has_value();
}

void BrokerSession::shutdown() {
  if (!shared_) return;  // moved from
  shared_->set_state(ConnectionState::shutdown, "shutdown");
  {
    // Taken under the lock so that no waiter can check the flag and then
    // sleep past the notification.
    std::lock_guard lock(shared_->mu_);
    shared_->stop_.store(true);
  }
  shared_->changed_.notify_all();
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(thread_mu_);
    // On the session thread itself (from a callback) the thread cannot be
    // joined: it ends once the callback returns, and the handle stays for
    // a later shutdown or the destructor on another thread to join.
    if (!thread_ || thread_->get_id() == std::this_thread::get_id()) return;
    thread = std::exchange(thread_, std::nullopt);
  }
  thread->join();
}

}  // namespace korvane::runtime
