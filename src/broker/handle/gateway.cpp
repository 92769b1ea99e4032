/*
 * Opens the API socket on the caller's thread and serves HTTP on it from a gateway thread until
 * told to stop. The descriptor passes from ApiListener into serve() and on to the thread. Both
 * sides share one Control: signal() leaves the stop request there, and the thread publishes its
 * server pointer there while serving. stop() signals, joins and returns the thread's result; the
 * destructor does the same but drops the result.
 */
#include "broker/handle/gateway.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "ws_gateway/http_server.hpp"
#include "ws_gateway/stream_records.hpp"

namespace korvane::broker::handle {

// The shutdown signal shared by the handle and the gateway thread.
struct WsGatewayHandle::Control {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  ws_gateway::HttpServer* server = nullptr;  // set while serving
};

namespace {

// Takes errno as it stands at the call, so callers build the error before ::close, which may
// overwrite it.
errors::Error system_error(std::string context) {
  return errors::Error::from_system(std::error_code(errno, std::generic_category())).context(std::move(context));
}

// hardware_concurrency() may return 0 when the count is unknown; the floor turns 0 or 1 into 2 and
// leaves 8 at 8.
unsigned io_thread_count() { return std::max(2u, std::thread::hardware_concurrency()); }

// The names a request may give the API port in its Host header beside
// this machine's own: the advertise host and the hosts of the configured
// origins, whose pages name the broker as they reach it.
std::shared_ptr<const ws_gateway::LocalHosts> local_hosts(const ws_gateway::GatewayConfig& config) {
  std::vector<std::string> extra{config.advertise_host};
  for (const std::string& origin : config.cors_origins) {
    if (auto host = ws_gateway::LocalHosts::host_of_origin(origin)) extra.push_back(std::move(*host));
  }
  return ws_gateway::LocalHosts::create(std::move(extra));
}

}  // namespace

WsGatewayHandle::WsGatewayHandle(SocketAddress bound, std::shared_ptr<Control> control,
                                 bus_handles::BrokerThread thread)
    : bound_(bound), control_(std::move(control)), thread_(std::move(thread)) {}

WsGatewayHandle::WsGatewayHandle(WsGatewayHandle&& other) noexcept
    : bound_(other.bound_), control_(std::move(other.control_)), thread_(std::move(other.thread_)) {}

errors::Result<ApiListener> ApiListener::bind(const SocketAddress& listen) {
  const std::string listen_text = listen.to_string();
  socklen_t addr_len = 0;
  const sockaddr_storage addr = to_sockaddr(listen, addr_len);
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error(fmt::format("bind API listen {}", listen_text)));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    auto error = system_error(fmt::format("bind API listen {}", listen_text));
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    auto error = system_error("set API listener nonblocking");
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // With port 0 in `listen` the system picks the port at bind, so the real address has to be asked
  // of the socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    auto error = system_error("API listener local_addr");
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  return ApiListener(fd, from_sockaddr(local));
}

// release() leaves -1 in `other`, so only the new listener closes the descriptor.
ApiListener::ApiListener(ApiListener&& other) noexcept : fd_(other.release()), address_(other.address_) {}

ApiListener::~ApiListener() {
  if (fd_ >= 0) ::close(fd_);
}

int ApiListener::release() { return std::exchange(fd_, -1); }

errors::Result<WsGatewayHandle> WsGatewayHandle::start(const SocketAddress& listen, ws_gateway::GatewayConfig config) {
  // Checked before anything is bound, so a bad origin fails the start rather
  // than the server after the broker reported itself ready.
  auto cors = ws_gateway::CorsPolicy::build(config.cors_origins);
  if (!cors) return std::unexpected(cors.error());
  auto listener = ApiListener::bind(listen);
  if (!listener) return std::unexpected(listener.error());
  return serve(std::move(*listener), std::move(config));
}

errors::Result<WsGatewayHandle> WsGatewayHandle::serve(ApiListener listener, ws_gateway::GatewayConfig config) {
  const SocketAddress bound = listener.address();
  auto cors = ws_gateway::CorsPolicy::build(config.cors_origins, own_origins(bound, config.advertise_host));
  if (!cors) return std::unexpected(cors.error());
  // Released only after the CORS check, whose early return relies on the listener's destructor to
  // close the socket. From here on the descriptor is a plain int that no destructor closes.
  const int fd = listener.release();
  config.listen = bound.to_string();
  if (config.discover) {
    // Edits a copy, so other holders of the shared document keep the one they have.
    auto document = std::make_shared<discovery::DiscoverResponse>(*config.discover);
    document->api_url = advertised_api_url(bound, document->advertise_host, config.name_advertise_host);
    if (document->console_url) document->console_url = document->api_url;
    config.discover = std::move(document);
  }

  auto control = std::make_shared<Control>();
  auto thread = bus_handles::BrokerThread::spawn(
      [fd, bound, config = std::move(config), cors = std::move(*cors), control]() mutable -> errors::Result<void> {
        // An inproc endpoint can be reached only through the ZeroMQ context it was bound in, so
        // the local route needs both the context and the endpoint name. With either missing, the
        // configured address is used and a null context is passed.
        const bool local_service = config.bus_context && !config.service_frontend_inproc.empty();
        const bool local_delivery = config.bus_context && !config.message_xpub_inproc.empty();
        auto state = ws_gateway::WsGatewayState::create(
            ws_gateway::MessageEndpoints{local_delivery ? config.message_xpub_inproc : config.message_xpub,
                                         config.message_xsub, local_delivery ? config.bus_context : nullptr},
            local_service ? config.service_frontend_inproc : config.service_frontend, config.action_frontend,
            local_service ? config.bus_context : nullptr);
        // The server has not been given the descriptor yet, so this path closes it.
        if (!state) {
          ::close(fd);
          return std::unexpected(state.error());
        }
        ws_gateway::Router router = ws_gateway::build_routes(config);
        KORVANE_INFO("korvane::ws_gateway::server",
                     "korvane WebSocket RPC gateway listening on http://{} (/ws{}); message XPUB {}; message XSUB "
                     "{}; service frontend {}; action frontend {}",
                     config.listen, config.mount_console ? " + console" : "", config.message_xpub,
                     config.message_xsub, config.service_frontend, config.action_frontend);
        auto server = ws_gateway::HttpServer::start(fd, std::move(router), std::move(cors),
                                                    local_hosts(config), io_thread_count(),
                                                    std::move(*state), config.request_timeouts);
        if (!server) return std::unexpected(server.error());
        {
          // A stop can arrive before the server is published: signal() then finds a null pointer
          // and only sets the flag, which is read here under the same lock. Arriving later, it
          // finds the pointer and makes the call itself. Without this check an early stop would
          // leave the thread waiting.
          std::lock_guard lock(control->mutex);
          control->server = server->get();
          if (control->stop) (*server)->request_stop();
        }
        (*server)->wait_for_stop();
        {
          // Withdrawn before the server is destroyed, so signal() cannot call into a dead object.
          std::lock_guard lock(control->mutex);
          control->server = nullptr;
        }
        return (*server)->shutdown(kGatewayGrace);
      });
  if (!thread) {
    ::close(fd);
    return std::unexpected(thread.error());
  }
  return WsGatewayHandle(bound, std::move(control), std::move(*thread));
}

void WsGatewayHandle::signal() {
  if (!control_) return;
  std::lock_guard lock(control_->mutex);
  control_->stop = true;
  // Called with the lock held: the thread needs that lock to withdraw the pointer, so the server
  // stays alive for the call.
  if (control_->server) control_->server->request_stop();
}

errors::Result<void> WsGatewayHandle::stop() {
  signal();
  // With no control block left, later signal() calls, the destructor's included, return at once.
  control_.reset();
  if (!thread_.joinable()) return {};
  return bus_handles::join_broker_thread("grpc_gateway", std::move(thread_));
}

WsGatewayHandle::~WsGatewayHandle() {
  signal();
  if (thread_.joinable()) (void)thread_.join();
}

}  // namespace korvane::broker::handle
