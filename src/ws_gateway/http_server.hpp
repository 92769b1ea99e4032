// Serves the route table over HTTP/1.1 on an already bound, listening socket,
// on a pool of I/O threads, and upgrades GET /ws to a WebSocket session on
// the same threads. Boost.Beast stays inside the .cpp files.
//
// A request whose body length cannot be told for sure (a Transfer-Encoding
// that does not end in chunked, Content-Length values that disagree), and
// one of HTTP/1.1 without a Host or with more than one, is answered 400 and
// the connection closes. A target in absolute form is routed by its path.
// "Expect: 100-continue" is answered "100 Continue" before the body is read.
// A connection that keeps a request waiting longer than `RequestTimeouts`
// allow is closed without an answer, as is one that takes nothing of its
// answer for as long. A request the server cannot take at all (a head or
// body over its limit, an unknown method, another HTTP version, a malformed
// head or body) is answered with its status and the connection closes.
//
// shutdown() stops accepting, closes idle keep-alive connections and every
// WebSocket session at once and gives busy requests and the ending streams
// until the grace period ends; whatever is still open then is dropped. A
// failure of the accept loop is reported through wait_for_stop().
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "ws_gateway/router.hpp"
#include "ws_gateway/server.hpp"
#include "ws_gateway/stream_records.hpp"

namespace korvane::ws_gateway {

class HttpServer {
 public:
  // Takes ownership of `listen_fd`; on failure it is closed. Without a
  // gateway state, /ws is never upgraded. A request whose Host is none of
  // `hosts`, or whose Origin `cors` does not allow, is refused before any
  // route or upgrade. `timeouts` bound how long reading a request, and
  // writing an answer, may wait on its client.
  static errors::Result<std::unique_ptr<HttpServer>> start(int listen_fd, Router router, CorsPolicy cors,
                                                           std::shared_ptr<const LocalHosts> hosts,
                                                           unsigned io_threads,
                                                           std::shared_ptr<WsGatewayState> ws_state = nullptr,
                                                           RequestTimeouts timeouts = {});
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Blocks until request_stop() was called or the server failed on its own.
  void wait_for_stop();
  void request_stop();

  // Graceful shutdown; returns the server's own failure, if it had one.
  errors::Result<void> shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::ws_gateway
