#include "broker/handle/broker.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <thread>
#include <utility>

#include "common/text.hpp"
#include "console/routes.hpp"
#include "common/uuid.hpp"
#include "discovery/announce.hpp"
#include "discovery/http.hpp"
#include "zmq_helpers/context.hpp"

namespace korvane::broker::handle {
namespace {

constexpr std::chrono::milliseconds kSettle{50};

void print_banner(const std::string& banner) {
  // A closed standard output must not stop the broker: the result is ignored.
  (void)std::fwrite(banner.data(), 1, banner.size(), stdout);
  (void)std::fflush(stdout);
}

// What the console shows of the broker's addresses: those of the bound API
// listener, so that a port 0 shows the port it resolved to.
console::BrokerEndpoints console_endpoints(const KorvaneBroker& broker, const SocketAddress& api_bound,
                                           const discovery::DiscoverResponse& document) {
  return console::BrokerEndpoints{broker.message_xsub(),    broker.message_xpub(),   broker.service_frontend(),
                                  broker.service_backend(), broker.action_frontend(), broker.action_backend(),
                                  console_ws_url(api_bound), api_bound.to_string(),
                                  document};
}

// A named API listener is advertised by the host it bound unless an
// advertise host was given: a guessed one need not reach that listener.
// With the console off the document names the bound host.
bool names_advertise_host(const parse_config::KorvaneConfig& config) {
  return config.console.console_enabled && config.advertise_host && !config.advertise_host->empty();
}

// Checked before anything starts, so that a bad origin fails the start
// instead of the HTTP server after the broker said it was ready.
errors::Result<void> validate(const parse_config::KorvaneConfig& config) {
  auto cors = ws_gateway::CorsPolicy::build(config.gateway.cors_origins);
  if (!cors) return std::unexpected(std::move(cors.error()));
  return {};
}

// choose_broker_id, refused when the id holds a ",".
errors::Result<std::string> choose_valid_broker_id(const parse_config::KorvaneConfig& config) {
  std::string broker_id = choose_broker_id(config);
  // Hop paths are broker ids joined by ",": an id holding one is never found
  // on a path, so what it sends round a ring of peers would never stop.
  if (broker_id.find(',') != std::string::npos) {
    return std::unexpected(errors::Error(fmt::format(
        "invalid broker id {}: it must not contain \",\" (federation hop paths separate broker ids with commas)",
        common::debug_quote(broker_id))));
  }
  return broker_id;
}

// Writes the id and the broker's alias options into the three buses'
// configurations; returns the alias options.
transports::BindAllOpts assign_broker_id(parse_config::KorvaneConfig& config, const std::string& broker_id) {
  const transports::BindAllOpts aliases = transports::BindAllOpts::for_broker(broker_id);
  for (std::string* id : {&config.message.broker_id, &config.service.broker_id, &config.action.broker_id}) {
    *id = broker_id;
  }
  config.message.bind_opts = aliases;
  config.service.bind_opts = aliases;
  config.action.bind_opts = aliases;
  return aliases;
}

// Bound before anything reports the API address, so that a port 0 is
// reported as the port it resolved to; the bound address goes back into
// `config`.
errors::Result<ApiListener> bind_api(parse_config::KorvaneConfig& config) {
  auto listener = ApiListener::bind(config.gateway.api_listen);
  if (!listener) return listener;
  config.gateway.api_listen = listener->address();
  return listener;
}

}  // namespace

std::string console_ws_url(const SocketAddress& api_listen) {
  std::string url = connect_url_for_listen(api_listen);
  if (url.starts_with("https://")) {
    url = "wss://" + url.substr(8);
  } else if (url.starts_with("http://")) {
    url = "ws://" + url.substr(7);
  }
  while (url.ends_with('/')) url.pop_back();
  if (!url.ends_with("/ws")) url += "/ws";
  return url;
}

std::string choose_broker_id(const parse_config::KorvaneConfig& config) {
  for (const std::string* id : {&config.message.broker_id, &config.service.broker_id, &config.action.broker_id}) {
    if (!id->empty()) return *id;
  }
  return common::uuid_v4_hyphenated();
}

discovery::DiscoverResponse build_document(const parse_config::KorvaneConfig& config, const std::string& advertise_host,
                                           const std::string& message_xsub, const std::string& message_xpub,
                                           const std::string& service_frontend, const std::string& service_backend,
                                           const std::string& action_frontend, const std::string& action_backend) {
  using discovery::http::rewrite_bind_host;
  discovery::DiscoverResponse doc;
  doc.broker_id = config.message.broker_id;
  doc.domain_id = config.domain_id;
  doc.advertise_host = advertise_host;
  doc.api_url = advertised_api_url(config.gateway.api_listen, advertise_host, names_advertise_host(config));
  doc.message_xsub = rewrite_bind_host(message_xsub, advertise_host);
  doc.message_xpub = rewrite_bind_host(message_xpub, advertise_host);
  doc.service_frontend = rewrite_bind_host(service_frontend, advertise_host);
  doc.service_backend = rewrite_bind_host(service_backend, advertise_host);
  doc.action_frontend = rewrite_bind_host(action_frontend, advertise_host);
  doc.action_backend = rewrite_bind_host(action_backend, advertise_host);
  if (config.message.bind_aliases) {
    doc.ipc_dir = config.message.bind_opts.ipc_dir;
    doc.inproc_prefix = config.message.bind_opts.inproc_prefix;
  }
  if (config.console.console_enabled) doc.console_url = doc.api_url;
  return doc;
}

// The broker's sockets share a context of two I/O threads: one thread that
// writes every subscriber's copy of every message caps a fan-out at what it
// alone can write, while the forwarding threads could carry more; and a
// call's request and reply, which pass the service frontend and backend
// connections in turn, wait less when those are not served by one thread.
constexpr int kBrokerIoThreads = 2;

errors::Result<KorvaneBroker> KorvaneBroker::start(parse_config::KorvaneConfig config) {
  auto context = zmq_helpers::make_context(kBrokerIoThreads);
  return start_with_context(std::move(context), std::move(config));
}

errors::Result<KorvaneBroker> KorvaneBroker::start_with_context(std::shared_ptr<zmq::context_t> context,
                                                                parse_config::KorvaneConfig config) {
  if (auto valid = validate(config); !valid) return std::unexpected(std::move(valid.error()));
  auto broker_id = choose_valid_broker_id(config);
  if (!broker_id) return std::unexpected(std::move(broker_id.error()));
  const transports::BindAllOpts aliases = assign_broker_id(config, *broker_id);
  const std::string advertise_host = discovery::net::resolve_advertise_host(config.advertise_host);

  // Each step's handle lives in `broker`; a failing step stops what already
  // runs, in stop order, and returns its own error alone.
  KorvaneBroker broker;
  if (auto started = broker.start_steps(context, config, aliases, advertise_host); !started) {
    (void)broker.stop();
    return std::unexpected(std::move(started.error()));
  }
  print_banner(ready_banner(broker.document_));
  return broker;
}

errors::Result<void> KorvaneBroker::start_steps(const std::shared_ptr<zmq::context_t>& context,
                                                parse_config::KorvaneConfig& config,
                                                const transports::BindAllOpts& aliases,
                                                const std::string& advertise_host) {
  ipc_files_ = IpcFiles(aliases.ipc_dir);
  if (auto r = start_buses(context, config); !r) return r;
  auto listener = bind_api(config);
  if (!listener) return std::unexpected(std::move(listener.error()));
  discovery::DiscoverResponse document =
      build_document(config, advertise_host, message_xsub(), message_xpub(), service_frontend(), service_backend(),
                     action_frontend(), action_backend());
  if (config.console.console_enabled) start_console(config, document);
  if (auto r = start_gateway(context, config, aliases, advertise_host, document, std::move(*listener)); !r) return r;
  if (config.console.console_enabled) {
    if (auto r = start_control_plane(); !r) return r;
  }
  document.api_url = connect_url_for_listen(config.gateway.api_listen);
  if (document.console_url) document.console_url = document.api_url;
  document_ = std::move(document);
  return {};
}

errors::Result<void> KorvaneBroker::start_buses(const std::shared_ptr<zmq::context_t>& context,
                                                const parse_config::KorvaneConfig& config) {
  const bool console_enabled = config.console.console_enabled;
  // Without the console the buses count nothing.
  auto message_metrics = console_enabled ? message_bus::MessageMetrics::create() : nullptr;
  auto message = bus_handles::MessageBusBroker::start_with_zmq(context, config.message, message_metrics);
  if (!message) return std::unexpected(std::move(message.error()));
  message_.emplace(std::move(*message));
  if (config.message.bind_aliases) ipc_files_.note_bound({transports::kMessageXsub, transports::kMessageXpub});
  auto service_metrics = console_enabled ? service_bus::ServiceMetrics::create() : nullptr;
  auto action_metrics = console_enabled ? action_bus::ActionMetrics::create() : nullptr;
  auto service = ServiceBusBroker::start_with_zmq(context, config.service, service_metrics);
  if (!service) return std::unexpected(std::move(service.error()));
  service_.emplace(std::move(*service));
  if (config.service.bind_all) ipc_files_.note_bound({transports::kServiceFrontend, transports::kServiceBackend});
  auto action = ActionBusBroker::start_with_zmq(context, config.action, action_metrics);
  if (!action) return std::unexpected(std::move(action.error()));
  action_.emplace(std::move(*action));
  if (config.action.bind_all) ipc_files_.note_bound({transports::kActionFrontend, transports::kActionBackend});
  return {};
}

void KorvaneBroker::start_console(const parse_config::KorvaneConfig& config,
                                  const discovery::DiscoverResponse& document) {
  tank_ = tank::TankManager::create(tank::TankEndpoints{
      bind_to_connect(message_xsub()), bind_to_connect(message_xpub()), bind_to_connect(service_frontend()),
      bind_to_connect(service_backend()), bind_to_connect(action_backend())});
  console_ = console::ConsoleState::create(console_endpoints(*this, config.gateway.api_listen, document),
                                           {message_->metrics(), service_->metrics(), action_->metrics()}, tank_,
                                           config.console.tank_enabled, config.console.docs_enabled);
}

errors::Result<void> KorvaneBroker::start_gateway(const std::shared_ptr<zmq::context_t>& context,
                                                  const parse_config::KorvaneConfig& config,
                                                  const transports::BindAllOpts& aliases,
                                                  const std::string& advertise_host,
                                                  const discovery::DiscoverResponse& document, ApiListener listener) {
  ws_gateway::GatewayConfig gateway;
  gateway.message_xpub = bind_to_connect(message_xpub());
  gateway.message_xsub = bind_to_connect(message_xsub());
  gateway.service_frontend = bind_to_connect(service_frontend());
  gateway.action_frontend = bind_to_connect(action_frontend());
  gateway.bus_context = context;
  if (config.service.bind_all) {
    gateway.service_frontend_inproc =
        transports::inproc_endpoint_with_prefix(aliases.inproc_prefix, transports::kServiceFrontend);
  }
  if (config.message.bind_aliases) {
    gateway.message_xpub_inproc = transports::inproc_endpoint_with_prefix(aliases.inproc_prefix, transports::kMessageXpub);
  }
  gateway.cors_origins = config.gateway.cors_origins;
  gateway.advertise_host = advertise_host;
  gateway.name_advertise_host = names_advertise_host(config);
  gateway.discover = std::make_shared<discovery::DiscoverResponse>(document);
  if (console_) {
    gateway.mount_console = [console = console_, options = console::ApiRouterOptions{config.console.event_keep_alive}](
                                ws_gateway::Router& router) { router.merge(console::api_router(console, options)); };
  }
  auto started = WsGatewayHandle::serve(std::move(listener), std::move(gateway));
  if (!started) return std::unexpected(std::move(started.error()));
  gateway_.emplace(std::move(*started));
  std::this_thread::sleep_for(kSettle);
  return {};
}

errors::Result<void> KorvaneBroker::start_control_plane() {
  auto control_plane = console::ControlPlaneHandle::start(console_, bind_to_connect(message_xpub()),
                                                          bind_to_connect(message_xsub()),
                                                          bind_to_connect(service_backend()));
  if (!control_plane) return std::unexpected(std::move(control_plane.error()).context("start console control plane"));
  control_plane_.emplace(std::move(*control_plane));
  auto publisher = console::StatusPublisherHandle::start(console_, bind_to_connect(message_xsub()));
  if (!publisher) return std::unexpected(std::move(publisher.error()).context("start console status publisher"));
  status_publisher_.emplace(std::move(*publisher));
  console_address_ = gateway_->bound_address();
  return {};
}

errors::Result<void> KorvaneBroker::stop() {
  errors::Result<void> first;
  const auto keep_first = [&first](errors::Result<void> step) {
    if (!step && first) first = std::move(step);
  };
  if (tank_) tank_->shutdown();
  if (status_publisher_ || control_plane_) {
    if (status_publisher_) status_publisher_->raise_stop();
    if (control_plane_) control_plane_->raise_stop();
    std::this_thread::sleep_for(kSettle);
  }
  if (gateway_) keep_first(gateway_->stop());
  if (status_publisher_) status_publisher_->join();
  if (control_plane_) control_plane_->stop();
  if (action_) keep_first(action_->stop());
  if (service_) keep_first(service_->stop());
  if (message_) keep_first(message_->stop());
  gateway_.reset();
  status_publisher_.reset();
  control_plane_.reset();
  tank_.reset();
  console_.reset();
  console_address_.reset();
  action_.reset();
  service_.reset();
  message_.reset();
  ipc_files_.remove();
  return first;
}

void KorvaneBroker::release() {
  // First, while the buses and the control plane still answer: another
  // holder of the manager (the console's routes) may keep it alive past the
  // broker, and the simulation must not outlive the buses it talks to.
  if (tank_) tank_->shutdown();
  message_.reset();
  service_.reset();
  action_.reset();
  gateway_.reset();
  status_publisher_.reset();
  control_plane_.reset();
  tank_.reset();
  console_.reset();
  ipc_files_.remove();
}

// A moved optional stays engaged with an emptied handle: each is taken out,
// so the source reports stopped and its destructor releases nothing.
KorvaneBroker::KorvaneBroker(KorvaneBroker&& other) noexcept
    : message_(std::exchange(other.message_, std::nullopt)),
      service_(std::exchange(other.service_, std::nullopt)),
      action_(std::exchange(other.action_, std::nullopt)),
      gateway_(std::exchange(other.gateway_, std::nullopt)),
      status_publisher_(std::exchange(other.status_publisher_, std::nullopt)),
      control_plane_(std::exchange(other.control_plane_, std::nullopt)),
      tank_(std::move(other.tank_)),
      console_(std::move(other.console_)),
      ipc_files_(std::move(other.ipc_files_)),
      document_(std::exchange(other.document_, {})),
      console_address_(std::exchange(other.console_address_, std::nullopt)) {}

KorvaneBroker::~KorvaneBroker() { release(); }

}  // namespace korvane::broker::handle
