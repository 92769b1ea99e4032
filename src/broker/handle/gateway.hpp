// WsGatewayHandle: the API port. The listener is bound on the caller's thread
// so that an unusable address fails the broker start at once; one gateway
// thread then runs the HTTP server (on I/O threads of its own) on it until
// stop(), after which open connections get at most 500 ms to finish.
#pragma once

#include <chrono>
#include <memory>

#include "broker/handle/addresses.hpp"
#include "broker/handle/bus_handles.hpp"
#include "errors/error.hpp"
#include "ws_gateway/server.hpp"

namespace korvane::ws_gateway {
class HttpServer;
}

namespace korvane::broker::handle {

inline constexpr std::chrono::milliseconds kGatewayGrace{500};

// A bound, listening, non-blocking socket of the API port, with the address it
// really got (port 0 resolved). Closed on release unless a gateway took it.
class ApiListener {
 public:
  // Fails with "bind API listen {listen}", "set API listener nonblocking" or
  // "API listener local_addr" around the system error.
  static errors::Result<ApiListener> bind(const SocketAddress& listen);

  ApiListener(ApiListener&& other) noexcept;
  ApiListener& operator=(ApiListener&&) = delete;
  ~ApiListener();

  const SocketAddress& address() const { return address_; }
  // Hands the descriptor over; the listener holds none afterwards.
  int release();

 private:
  ApiListener(int fd, SocketAddress address) : fd_(fd), address_(address) {}

  int fd_;
  SocketAddress address_;
};

class WsGatewayHandle {
 public:
  // Binds `listen`, then serves it: the failures of ApiListener::bind and
  // serve().
  static errors::Result<WsGatewayHandle> start(const SocketAddress& listen, ws_gateway::GatewayConfig config);
  // Serves a listener bound beforehand, so that its address can be known
  // before the gateway starts. Fails with "invalid --cors-origin" for an
  // origin no header can carry.
  static errors::Result<WsGatewayHandle> serve(ApiListener listener, ws_gateway::GatewayConfig config);

  WsGatewayHandle(WsGatewayHandle&&) noexcept;
  WsGatewayHandle& operator=(WsGatewayHandle&&) = delete;
  // Signals and joins, discarding the outcome.
  ~WsGatewayHandle();

  const SocketAddress& bound_address() const { return bound_; }

  // Signals the server and joins the thread under "grpc_gateway". A second
  // stop succeeds at once.
  errors::Result<void> stop();

 private:
  struct Control;
  WsGatewayHandle(SocketAddress bound, std::shared_ptr<Control> control, bus_handles::BrokerThread thread);
  void signal();

  SocketAddress bound_;
  std::shared_ptr<Control> control_;
  bus_handles::BrokerThread thread_;
};

}  // namespace korvane::broker::handle
