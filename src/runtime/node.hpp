// Node: how a program takes part in the bus. A node owns its broker session
// (started at construction), its working copy of the options, its
// parameters, its default callback group and its control-plane ledger, and is
// attached to at most one executor, which owns the sockets of its
// subscriptions and servers. Publishers and clients are handles of their own
// (node_endpoints.hpp).
//
// Every endpoint creation first makes sure the node may open bus sockets
// (ensure_connected: endpoints given or discovered, or the session is
// connected; otherwise it waits up to 3 s for the session), then registers
// the endpoint with the broker's control plane. Registration is best effort:
// while no control plane answers, each creation waits out its 2 s time-out
// and goes on.
//
// A node has no lock of its own: one caller at a time. It may be moved; the
// reconnect hook holds the session, the ledger and the executor, never the
// node.
//
// A node with transport "ws" has no executor and opens no ZeroMQ socket: its
// WsRuntime carries every publication, subscription, service call and goal
// over one WebSocket connection to the broker's gateway, and runs the node's
// callbacks and timers when the node is spun. Servers are refused there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <zmq.hpp>

#include "errors/bus_error.hpp"
#include "message_bus/publisher.hpp"
#include "runtime/action_client.hpp"
#include "runtime/callback_group.hpp"
#include "runtime/callback_owner.hpp"
#include "runtime/control_plane_ledger.hpp"
#include "runtime/executor.hpp"
#include "runtime/handlers.hpp"
#include "runtime/high_water_mark.hpp"
#include "runtime/node_endpoints.hpp"
#include "runtime/node_options.hpp"
#include "runtime/parameters.hpp"
#include "runtime/session.hpp"
#include "runtime/topic_callbacks.hpp"
#include "runtime/topology_register.hpp"
#include "runtime/ws_runtime/ws_runtime.hpp"

namespace korvane::runtime {

// What a "ws" node refuses, by the operation's name: it is a client of the
// buses only.
errors::BusError ws_refusal(std::string_view operation);

class Node {
 public:
  // On a new ZeroMQ context of its own.
  static std::expected<Node, errors::BusError> with_options(std::string name, NodeOptions options);
  // On `context`: an in-process broker is reachable only from its context.
  // `settings` are the session's intervals (the defaults but in tests).
  static std::expected<Node, errors::BusError> with_context_options(std::shared_ptr<zmq::context_t> context,
                                                                   std::string name, NodeOptions options,
                                                                   SessionSettings settings = {});

  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) = delete;
  // Removes every subscription, server and timer of the node from its
  // executor and waits for the node's callbacks that run (not for the one
  // it is called from, if any); none runs after. Then stops the session and
  // releases the executor references, the bus publisher, the parameters and
  // the guards (each guard unregisters).
  ~Node();

  const std::string& name() const { return name_; }
  const NodeOptions& options() const { return options_; }
  const std::shared_ptr<zmq::context_t>& context() const { return context_; }
  const CallbackGroup& default_group() const { return default_group_; }
  ParameterStore& parameters() { return parameters_; }

  // --- Connection (the session) --------------------------------------------

  void add_on_connection_event(ConnectionEventCallback callback);
  ConnectionState connection_state() const;
  // True once the session is connected; none waits without limit.
  bool wait_for_broker(std::optional<std::chrono::nanoseconds> timeout);
  // Copies the session's current options into the node.
  void pull_options();
  // Succeeds when the node may open bus sockets, waiting up to 3 s for the
  // session otherwise.
  std::expected<void, errors::BusError> ensure_connected();
  // The monitoring API's base URL, kept by clients for readiness checks.
  std::optional<std::string> console_url_opt() const;

  // --- Executor --------------------------------------------------------------

  // At most once; the first executor stays.
  std::expected<void, errors::BusError> attach_executor(ExecutorHandle handle);
  // The attached executor, a single-threaded one made on first need.
  std::expected<ExecutorHandle, errors::BusError> ensure_executor();
  // The WebSocket runtime of a "ws" node, made on first need.
  std::expected<ws_runtime::WsRuntime*, errors::BusError> ensure_ws();
  bool is_ws() const { return options_.transport == "ws"; }
  std::expected<void, errors::BusError> spin();
  std::expected<bool, errors::BusError> spin_once(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
  // Stops the session for good and ends any spin of the executor after its
  // current round. The executor is not stopped: it keeps its sockets.
  std::expected<void, errors::BusError> shutdown();
  // A "ws" node's stop: shuts its WebSocket runtime down when it has one.
  void shutdown_ws_runtime();
  // The executor's running flag: a stop request on it ends spin (run_flag.hpp).
  std::expected<std::shared_ptr<RunFlag>, errors::BusError> shutdown_handle();

  // --- Endpoints -------------------------------------------------------------

  std::expected<TopicPublisherRaw, errors::BusError> create_publisher_raw_with_hwm(
      const std::string& topic, std::optional<HighWaterMark> hwm = std::nullopt);
  // A depth sets the marks of every SUB socket of the executor.
  std::expected<std::uint64_t, errors::BusError> create_subscription_raw_inner(
      const std::string& topic, std::optional<std::int32_t> depth, TopicCallback callback,
      std::optional<CallbackGroup> group = std::nullopt);
  std::expected<void, errors::BusError> destroy_subscription(std::uint64_t id);

  // Marks of the attached executor's service bus (4/4 without one).
  std::expected<NodeServiceClientRaw, errors::BusError> create_client_raw(const std::string& service);
  std::expected<NodeServiceClientRaw, errors::BusError> create_client_raw_with_hwm(const std::string& service,
                                                                                   std::int32_t snd,
                                                                                   std::int32_t rcv);
  // Marks of the attached executor's action bus (8/8 without one).
  std::expected<NodeActionClientRaw, errors::BusError> create_action_client_raw(const std::string& action);
  std::expected<NodeActionClientRaw, errors::BusError> create_action_client_raw_with_hwm(const std::string& action,
                                                                                        std::int32_t snd,
                                                                                        std::int32_t rcv);

  std::expected<ServerId, errors::BusError> create_service_raw_inner(const std::string& service,
                                                                    ServiceHandler handler,
                                                                    std::optional<CallbackGroup> group = std::nullopt,
                                                                    std::optional<HighWaterMark> hwm = std::nullopt);
  std::expected<void, errors::BusError> destroy_service(const ServerId& server);
  std::expected<ServerId, errors::BusError> create_action_server_raw_inner(
      const std::string& action, BatchActionHandler handler, std::optional<CallbackGroup> group = std::nullopt,
      std::optional<HighWaterMark> hwm = std::nullopt);
  std::expected<ServerId, errors::BusError> create_action_server_raw_live_with_qos_inner(
      const std::string& action, LiveActionHandler handler, std::optional<CallbackGroup> group = std::nullopt,
      std::optional<HighWaterMark> hwm = std::nullopt);
  std::expected<void, errors::BusError> destroy_action_server(const ServerId& server);
  // The executor's own action client (not registered with the control plane).
  std::expected<void, errors::BusError> connect_action_client();

  // Timers need no broker.
  std::expected<std::uint64_t, errors::BusError> create_timer(std::chrono::nanoseconds period,
                                                             TimerCallback callback,
                                                             std::optional<CallbackGroup> group = std::nullopt);
  std::expected<void, errors::BusError> cancel_timer(std::uint64_t id);

  // The first message whose topic begins with `topic` (or, matched exactly,
  // is `topic`), on a private subscriber; none when the time-out passes
  // first (no time-out: no limit). The node's executor is not spun
  // meanwhile; a "ws" node is, through spin_once. Without a time-out,
  // `keep_waiting`, when given, is asked every slice of the wait; false
  // ends it with none.
  std::expected<std::optional<std::string>, errors::BusError> wait_for_message(
      const std::string& topic, std::optional<std::chrono::nanoseconds> timeout,
      TopicMatch match = TopicMatch::Prefix, const std::function<bool()>& keep_waiting = {});

 private:
  std::expected<std::optional<std::string>, errors::BusError> wait_for_message_ws(
      const std::string& topic, std::optional<std::chrono::nanoseconds> timeout, TopicMatch match,
      const std::function<bool()>& keep_waiting);
  std::expected<std::uint64_t, errors::BusError> subscribe_ws(const std::string& topic,
                                                             std::optional<std::int32_t> depth,
                                                             TopicCallback callback, CallbackGroup group,
                                                             TopicMatch match);
  using GuardMap = std::map<std::uint64_t, std::shared_ptr<TopologyEndpointGuard>>;

  struct ReconnectRelay;

  Node(std::string name, NodeOptions options, std::shared_ptr<zmq::context_t> context,
       std::unique_ptr<BrokerSession> session, std::shared_ptr<ControlPlaneLedger> ledger);

  void install_reconnect_hook();
  // Takes everything the node registered back from its executor, then waits
  // for its callbacks.
  void release_registrations();
  // The guarded form of a subscription callback: one per callback object
  // while subscriptions of it live, so that an object subscribed under
  // several topics stays one callback.
  TopicCallback guarded(const TopicCallback& callback) const;
  // Subscription `id` uses the guarded form of `callback` from now on.
  void keep_guarded(std::uint64_t id, const TopicCallback& callback, TopicCallback guarded);
  // The subscription no longer does; the last one lets the guarded form go.
  void drop_guarded(std::uint64_t id);
  // Takes the subscription from the executor (or a "ws" node's runtime).
  std::expected<void, errors::BusError> remove_subscription(std::uint64_t id);
  std::shared_ptr<TopologyEndpointGuard> start_topology_guard(std::string_view kind, const std::string& topic);
  std::expected<void, errors::BusError> ensure_bus_publisher(std::optional<HighWaterMark> hwm);
  std::expected<void, errors::BusError> ensure_subscriber_connected();
  // The attached executor's marks of one bus, or `fallback` without one.
  HighWaterMark executor_hwm(HighWaterMark (Executor::*which)() const, HighWaterMark fallback) const;
  template <class Handler, class Register>
  std::expected<ServerId, errors::BusError> create_server(const std::string& name, std::string_view kind,
                                                          bool is_service, Handler handler,
                                                          std::optional<CallbackGroup> group, Register reg);

  // Fields in the order in which they are released (after the session stop).
  std::string name_;
  NodeOptions options_;
  std::shared_ptr<zmq::context_t> context_;
  std::optional<ExecutorHandle> executor_;
  std::optional<ExecutorHandle> owned_executor_;
  std::unique_ptr<ws_runtime::WsRuntime> ws_;
  std::shared_ptr<message_bus::Publisher> bus_publisher_;
  CallbackGroup default_group_;
  ParameterStore parameters_;
  GuardMap subscription_guards_;
  GuardMap service_guards_;
  GuardMap action_server_guards_;
  std::unique_ptr<BrokerSession> session_;
  std::shared_ptr<ControlPlaneLedger> ledger_;
  std::shared_ptr<ReconnectRelay> relay_;
  // The message endpoint of the node's SUB socket on its executor, once made.
  std::optional<std::string> subscriber_endpoint_;
  CallbackOwner owner_;
  struct GuardedTopicCallback {
    TopicCallback guarded;
    std::size_t subscriptions = 0;
  };
  // By the address of the callback object, which the guarded form holds.
  std::map<const void*, GuardedTopicCallback> guarded_topic_callbacks_;
  std::map<std::uint64_t, const void*> subscription_callbacks_;
  std::set<std::uint64_t> timer_ids_;
};

// A node on the executor's context, attached to that executor.
std::expected<Node, errors::BusError> create_node_with_options(const ExecutorHandle& executor, std::string name,
                                                              NodeOptions options);

}  // namespace korvane::runtime
