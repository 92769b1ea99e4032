// BrokerSession: one per node. Its thread ("korv-session") learns the
// broker's endpoints by HTTP discovery when the node was not given them,
// checks while connected that the broker still answers, and retries with a
// growing pause when it does not. The ConnectionState tells the node whether
// it may open bus sockets now. Every change of state is handed, after the
// session's lock is released, to the connection-event callbacks on the
// thread that made it; a change from reconnecting directly to connected also
// runs the reconnect hook, after the callbacks. An unreachable broker is
// never an error here: it shows as the state and in the logs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/node_options.hpp"
#include "runtime/session_state.hpp"

namespace korvane::runtime {

// Given the old state, the new state and the reason of the change.
using ConnectionEventFn = std::function<void(ConnectionState old_state, ConnectionState new_state, std::string_view reason)>;
// Shared so that taking a copy of the list never copies a callable.
using ConnectionEventCallback = std::shared_ptr<const ConnectionEventFn>;
using ReconnectHook = std::shared_ptr<const std::function<void()>>;

ConnectionEventCallback make_connection_event_callback(ConnectionEventFn fn);
ReconnectHook make_reconnect_hook(std::function<void()> fn);

// The session thread's intervals. The defaults are the system's; tests
// shorten them.
struct SessionSettings {
  std::chrono::milliseconds liveness_interval{3000};    // between checks while connected
  std::chrono::milliseconds ws_recheck_interval{3000};  // "ws" node connecting with its socket closed
  std::chrono::milliseconds first_pause{200};           // after a failed discovery, doubled each time
  std::chrono::milliseconds max_pause{5000};
  std::chrono::milliseconds discover_timeout{800};  // one discovery request
};

// The state shared by the session thread, every SessionHandle, the node and
// its reconnect hook. One mutex guards everything but the stop flag; no
// other lock is taken while it is held, and discovery runs without it.
class SessionShared {
 public:
  SessionShared(NodeOptions options, SessionSettings settings);
  SessionShared(const SessionShared&) = delete;
  SessionShared& operator=(const SessionShared&) = delete;

  ConnectionState state() const;
  // The current options: those given, completed by each discovery.
  NodeOptions options() const;
  // Callbacks are called in the order added and never removed.
  void add_callback(ConnectionEventCallback callback);
  // Replaces (and releases) the previous hook; nullptr removes it.
  void set_reconnect_hook(ReconnectHook hook);

  // Stores `next` unless it equals the current state or the session is
  // already shut down; then notifies waiters and runs callbacks (and the
  // hook on reconnecting -> connected) on the calling thread.
  void set_state(ConnectionState next, std::string_view reason);

  // True once connected; false when shut down, stopping, or when `timeout`
  // passes first. No time-out waits without limit; a time-out of zero only
  // looks.
  bool wait_for_broker(std::optional<std::chrono::nanoseconds> timeout);

  bool stopping() const { return stop_.load(); }
  const SessionSettings& settings() const { return settings_; }

 private:
  friend class BrokerSession;
  friend class SessionHandle;
  friend struct SessionThread;

  struct Inner {
    NodeOptions options;
    std::vector<ConnectionEventCallback> callbacks;
    ReconnectHook reconnect_hook;
    bool warned = false;  // a failed discovery was logged at warn since the last success
    bool is_ws = false;
    bool transport_up = true;  // only a SessionHandle changes it
    ConnectionState state = ConnectionState::created;
    std::uint64_t changes = 0;  // stored changes of state, for waits that a change ends
  };

  const SessionSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  Inner inner_;
  std::atomic<bool> stop_{false};
};

// What the WebSocket client runtime holds to report its connection opening
// and closing. For a "ws" node an open WebSocket counts as connected even
// while discovery fails.
class SessionHandle {
 public:
  explicit SessionHandle(std::shared_ptr<SessionShared> shared) : shared_(std::move(shared)) {}

  // Marks the WebSocket open and, unless shut down, sets connected with
  // `reason` ("ws open") whatever the state was.
  void note_transport_up(std::string_view reason) const;
  // Marks the WebSocket closed; connecting or connected becomes
  // reconnecting with `reason` ("ws connect failed", "ws closed").
  void note_transport_down(std::string_view reason) const;

  const std::shared_ptr<SessionShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<SessionShared> shared_;
};

class BrokerSession {
 public:
  // The thread runs from here. Never fails: a thread the system refuses
  // leaves the session without one, its state `created` for good.
  // `callbacks` are in the list before the thread runs, so they see its
  // first changes too; later ones are added with add_on_connection_event.
  static BrokerSession start(NodeOptions options, SessionSettings settings = {},
                             std::vector<ConnectionEventCallback> callbacks = {});

  BrokerSession(BrokerSession&& other) noexcept;
  BrokerSession& operator=(BrokerSession&&) = delete;
  BrokerSession(const BrokerSession&) = delete;
  BrokerSession& operator=(const BrokerSession&) = delete;
  // Calls shutdown(); on the session thread itself it then lets that
  // thread end on its own.
  ~BrokerSession();

  // See SessionShared::wait_for_broker.
  bool wait_for_broker(std::optional<std::chrono::nanoseconds> timeout) const;

  // Sets `shutdown` ("shutdown"), raises the stop flag and joins the thread;
  // it returns within about one discovery time-out plus what a callback on
  // the session thread takes. Called on the session thread itself (from a
  // callback or the hook) it does not wait for that thread, and a later
  // call from another thread, or the destructor, joins it. Once joined, a
  // call does nothing more.
  void shutdown();

  ConnectionState state() const { return shared_->state(); }
  NodeOptions options() const { return shared_->options(); }
  void add_on_connection_event(ConnectionEventCallback callback) const { shared_->add_callback(std::move(callback)); }
  void set_reconnect_hook(ReconnectHook hook) const { shared_->set_reconnect_hook(std::move(hook)); }

  SessionHandle handle() const { return SessionHandle(shared_); }
  const std::shared_ptr<SessionShared>& shared() const { return shared_; }
  bool has_thread() const;

 private:
  explicit BrokerSession(std::shared_ptr<SessionShared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<SessionShared> shared_;
  // Guards only the taking of the join handle: shutdown may run on the
  // session thread (from a callback) and on the owner's thread at once.
  mutable std::mutex thread_mu_;
  std::optional<std::thread> thread_;
};

// Whether discovery is needed for these options: always for "ws"; when no
// bus endpoint is set and the transport is not "inproc"; and whenever an
// API URL is set and not empty. Otherwise the endpoints are local.
bool needs_discovery(const NodeOptions& options);

}  // namespace korvane::runtime
