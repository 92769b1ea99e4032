// KorvaneBroker: one broker running inside this process. start brings the
// three buses, the discovery document, the console state (console enabled),
// the API gateway, then the console's control plane and status publisher up
// on the caller's thread, in that order, and prints the ready banner; a
// failing step stops what was already started and returns that step's error.
// The handle owns every thread the start made.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <zmq.hpp>

#include "broker/handle/action_bus_handle.hpp"
#include "broker/handle/addresses.hpp"
#include "broker/handle/bus_handles.hpp"
#include "broker/handle/gateway.hpp"
#include "broker/handle/ipc_files.hpp"
#include "broker/handle/service_bus_handle.hpp"
#include "broker/parse_config/config.hpp"
#include "console/bus_publish.hpp"
#include "console/control_plane.hpp"
#include "console/state.hpp"
#include "discovery/document.hpp"
#include "errors/error.hpp"

namespace korvane::broker::handle {

class KorvaneBroker {
 public:
  // On a new ZeroMQ context of its own.
  static errors::Result<KorvaneBroker> start(parse_config::KorvaneConfig config);
  // In-process endpoints are reachable only from sockets of `context`.
  static errors::Result<KorvaneBroker> start_with_context(std::shared_ptr<zmq::context_t> context,
                                                          parse_config::KorvaneConfig config);

  // The handle moved from holds nothing and reports stopped.
  KorvaneBroker(KorvaneBroker&& other) noexcept;
  KorvaneBroker& operator=(KorvaneBroker&&) = delete;
  // A broker dropped without stop shuts the tank demo down (its simulation
  // stopped and joined), then releases its buses (message, service, action),
  // the gateway, the status publisher and the control plane, each outcome
  // discarded.
  ~KorvaneBroker();

  // Shuts the tank demo down, raises the console threads' stop flags, stops
  // the gateway, joins the status publisher and the control plane (2 s each
  // at most), then stops the action, service and message buses and removes
  // the IPC files the buses bound; every step runs, the first failure is
  // returned. A second stop does nothing.
  errors::Result<void> stop();

  bool running() const { return message_.has_value(); }

  // The endpoints exactly as the bus threads reported them. Valid until stop.
  const std::string& message_xsub() const { return message_->xsub_endpoint(); }
  const std::string& message_xpub() const { return message_->xpub_endpoint(); }
  const std::string& service_frontend() const { return service_->frontend_endpoint(); }
  const std::string& service_backend() const { return service_->backend_endpoint(); }
  const std::string& action_frontend() const { return action_->frontend_endpoint(); }
  const std::string& action_backend() const { return action_->backend_endpoint(); }
  const SocketAddress& api_address() const { return gateway_->bound_address(); }
  // Absent while the console is off.
  std::optional<SocketAddress> console_address() const { return console_address_; }
  // The console's state while it runs; null with the console off.
  const std::shared_ptr<console::ConsoleState>& console_state() const { return console_; }
  // The broker's own copy of its discovery document, with the bound API URL.
  const discovery::DiscoverResponse& document() const { return document_; }
  const std::string& broker_id() const { return document_.broker_id; }

 private:
  KorvaneBroker() = default;
  void release();

  // The steps of a start, in their order. A step that fails leaves what it
  // started in the handle, for stop.
  errors::Result<void> start_steps(const std::shared_ptr<zmq::context_t>& context, parse_config::KorvaneConfig& config,
                                   const transports::BindAllOpts& aliases, const std::string& advertise_host);
  // The message, service and action buses, each with its metrics when the
  // console is on.
  errors::Result<void> start_buses(const std::shared_ptr<zmq::context_t>& context,
                                   const parse_config::KorvaneConfig& config);
  // The tank manager and the console state.
  void start_console(const parse_config::KorvaneConfig& config, const discovery::DiscoverResponse& document);
  // The API gateway on `listener`, then the pause that lets it settle.
  errors::Result<void> start_gateway(const std::shared_ptr<zmq::context_t>& context,
                                     const parse_config::KorvaneConfig& config, const transports::BindAllOpts& aliases,
                                     const std::string& advertise_host, const discovery::DiscoverResponse& document,
                                     ApiListener listener);
  // The console's control plane, then its status publisher.
  errors::Result<void> start_control_plane();

  std::optional<bus_handles::MessageBusBroker> message_;
  std::optional<ServiceBusBroker> service_;
  std::optional<ActionBusBroker> action_;
  std::optional<WsGatewayHandle> gateway_;
  std::optional<console::StatusPublisherHandle> status_publisher_;
  std::optional<console::ControlPlaneHandle> control_plane_;
  std::shared_ptr<tank::TankManager> tank_;
  std::shared_ptr<console::ConsoleState> console_;
  IpcFiles ipc_files_;
  discovery::DiscoverResponse document_;
  std::optional<SocketAddress> console_address_;
};

// The broker id of a start: the first non-empty id of the message, service
// and action configurations, else a new random one.
std::string choose_broker_id(const parse_config::KorvaneConfig& config);

// The document as the start fills it once the buses run.
discovery::DiscoverResponse build_document(const parse_config::KorvaneConfig& config, const std::string& advertise_host,
                                           const std::string& message_xsub, const std::string& message_xpub,
                                           const std::string& service_frontend, const std::string& service_backend,
                                           const std::string& action_frontend, const std::string& action_backend);

// The console's WebSocket URL for an API listen address: its connect URL
// with "ws://" for "http://" (or "wss://" for "https://"), trailing "/"
// removed and "/ws" appended unless already there.
std::string console_ws_url(const SocketAddress& api_listen);

}  // namespace korvane::broker::handle
