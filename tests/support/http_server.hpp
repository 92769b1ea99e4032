// HttpServer: a scriptable HTTP/1.1 server on an ephemeral loopback port for
// tests of HTTP clients (discovery, readiness). Each route answers with a
// fixed response or a handler's; a response can hold back its headers or its
// body, and a chain of redirects can be laid out in one call. One connection
// per request ("Connection: close"), each served on its own thread, so a held
// response never blocks another client. The destructor stops and joins all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvane::test_support {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Pauses before the headers and between headers and body. Each ends early
  // when the client hangs up or the server stops, so a pause far beyond the
  // client's time-out holds the client exactly until it gives up.
  std::chrono::milliseconds headers_delay{0};
  std::chrono::milliseconds body_delay{0};

  static HttpResponse json(std::string body, int status = 200);
  static HttpResponse text(std::string body, int status = 200);
  static HttpResponse redirect(std::string location, int status = 302);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  // Listens on 127.0.0.1 with a port the system picks; throws when it cannot.
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:{port}"

  // Replaces what `path` answers (exact match, query ignored). Unrouted paths
  // answer 404.
  void route(std::string path, HttpHandler handler);
  void route(std::string path, HttpResponse response);
  // `path` redirects `hops` times (through path + "/hop1", "/hop2", ...)
  // before reaching `target`; hops must be at least 1.
  void redirect_chain(const std::string& path, int hops, const std::string& target);

  // Paths of the requests received so far, in arrival order.
  std::vector<std::string> requests() const;

 private:
  void accept_loop();
  void serve(int fd);
  HttpResponse answer(const HttpRequest& request);

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // readable once the server stops
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::unordered_map<std::string, HttpHandler> routes_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace korvane::test_support
