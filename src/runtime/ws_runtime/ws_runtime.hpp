// WsRuntime: what a node with transport "ws" has instead of an executor.
// It owns a private asynchronous runtime (threads "korvane-ws") on which the
// connection task keeps the node's one WebSocket connection to the gateway,
// the node's subscriptions (one Subscribe stream per topic, reopened by the
// topic's own task after every loss) and its timers. Received messages wait
// in one queue until a thread polls: poll_once and spin run due timers and
// the callbacks of received messages on the calling thread.
//
// Callbacks run one at a time, with no lock of the runtime held, so a
// callback may subscribe, destroy a subscription, make or cancel a timer,
// publish or call through the same node. Each callback runs once per message
// even when several of its topics' streams carry that message.
//
// The connection's openings and closings reach the node's session from a
// thread of the runtime's own ("korvane-ws-conn"), one at a time and in the
// order they happened, so that a connection-event callback too may publish
// or call through the same node. That thread ends with the runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/bus_error.hpp"
#include "runtime/callback_group.hpp"
#include "runtime/handlers.hpp"
#include "runtime/run_flag.hpp"
#include "runtime/session.hpp"
#include "runtime/topic_callbacks.hpp"
#include "runtime/ws_runtime/context.hpp"

namespace korvane::runtime::ws_runtime {

// The URL the connection task uses for a given gateway address: an http or
// https base becomes ws or wss, and the path ends in /ws.
std::string normalise_ws_url(std::string_view given);

struct WsRuntimeSettings {
  std::chrono::milliseconds ping_period{3000};
  std::size_t threads = 0;  // 0: one per CPU
};

class WsRuntime {
 public:
  static std::expected<std::unique_ptr<WsRuntime>, errors::BusError> create(
      std::string_view url, std::optional<SessionHandle> session, WsRuntimeSettings settings = {});
  // Shuts down, stops the runtime's threads and releases every stream.
  ~WsRuntime();
  WsRuntime(const WsRuntime&) = delete;
  WsRuntime& operator=(const WsRuntime&) = delete;

  const std::string& url() const;
  WsClientContext context() const;
  // The spinning flag: a stop request on it ends spin (run_flag.hpp).
  const std::shared_ptr<RunFlag>& spinning() const;

  std::expected<std::uint64_t, errors::BusError> subscribe(const std::string& topic, TopicCallback callback,
                                                          CallbackGroup group, std::optional<std::int32_t> depth,
                                                          TopicMatch match = TopicMatch::Prefix);
  std::expected<void, errors::BusError> destroy_subscription(std::uint64_t id);
  std::expected<std::uint64_t, errors::BusError> create_timer(std::chrono::nanoseconds period,
                                                             TimerCallback callback, CallbackGroup group);
  std::expected<void, errors::BusError> cancel_timer(std::uint64_t id);

  // Runs the due timers, then the callbacks of every message received until
  // `timeout_ms` has passed (a negative time-out counts as 0). True when a
  // timer ran or a message was dispatched.
  std::expected<bool, errors::BusError> poll_once(std::int64_t timeout_ms);
  // Begins a run of the spinning flag and polls in slices of at most 250 ms
  // until a stop is requested; returns at once on a stop requested before.
  // `go_on`, when given, is asked after every pass: false ends the run as a
  // stop would.
  std::expected<void, errors::BusError> spin(const std::function<bool()>& go_on = {});
  // Requests a stop, clears the flags and stops the connection task. Never
  // blocks.
  void shutdown();

  struct Impl;

 private:
  explicit WsRuntime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::runtime::ws_runtime
