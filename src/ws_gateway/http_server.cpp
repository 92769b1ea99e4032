#include <utility>
// Boost 1.74's Asio needs <utility> before its own headers.
#include "ws_gateway/http_server.hpp"

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "ws_gateway/ws.hpp"

namespace korvane::ws_gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One open connection; `busy` while a request is being answered.
struct Connection {
  tcp::socket socket;
  bool busy = false;
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
};

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Router router;
  CorsPolicy cors;
  std::shared_ptr<WsGatewayState> ws_state;
  std::shared_ptr<WsSessions> ws_sessions = std::make_shared<WsSessions>();
  std::vector<std::thread> threads;
  std::size_t running_threads = 0;

  std::mutex mutex;
  std::condition_variable changed;
  bool stop_requested = false;
  bool shutting_down = false;
  std::optional<errors::Error> failure;
  std::set<std::shared_ptr<Connection>> connections;

  Impl(Router r, CorsPolicy c, std::shared_ptr<WsGatewayState> state)
      : router(std::move(r)), cors(std::move(c)), ws_state(std::move(state)) {}

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
  void close_idle_connections();
  // True when the connection was handed to a WebSocket session.
  bool upgrade(const std::shared_ptr<Connection>& connection, const HttpRequest& request, HttpResponse& refusal);
  void forget(const std::shared_ptr<Connection>& connection);
};

namespace {

HttpRequest to_request(const http::request<http::string_body>& req) {
  HttpRequest out;
  out.method = std::string(req.method_string().data(), req.method_string().size());
  const std::string_view target(req.target().data(), req.target().size());
  const auto question = target.find('?');
  out.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
  for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string().data(), field.name_string().size()),
                             std::string(field.value().data(), field.value().size()));
  out.body = req.body();
  out.version = req.version();
  return out;
}

http::response<http::string_body> to_beast(HttpResponse response, const http::request<http::string_body>& req) {
  http::response<http::string_body> res{static_cast<http::status>(response.status), req.version()};
  for (auto& [name, value] : response.headers) res.insert(name, value);
  const std::size_t length = response.body.size();
  if (req.method() != http::verb::head) res.body() = std::move(response.body);
  res.content_length(length);
  res.keep_alive(req.keep_alive());
  return res;
}

}  // namespace

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  for (;;) {
    auto strand = asio::make_strand(io);
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Per-connection accept failures (a peer that reset early, descriptor
      // pressure) must not end the server; anything else does.
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
          ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open) {
        continue;
      }
      std::lock_guard lock(mutex);
      if (!shutting_down) failure = errors::Error(ec.message()).context("gateway server");
      changed.notify_all();
      co_return;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(mutex);
      if (shutting_down) continue;
      connections.insert(connection);
    }
    asio::co_spawn(strand, serve(connection), asio::detached);
  }
}

asio::awaitable<void> HttpServer::Impl::serve(std::shared_ptr<Connection> connection) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code read_ec;
    co_await http::async_read(connection->socket, buffer, req, asio::redirect_error(asio::use_awaitable, read_ec));
    if (read_ec) break;
    {
      // A request that raced the shutdown is still answered; the connection
      // closes after it.
      std::lock_guard lock(mutex);
      connection->busy = true;
    }
    HttpResponse answer;
    try {
      const HttpRequest request = to_request(req);
      if (ws_state && request.path == "/ws" && (request.method == "GET" || request.method == "HEAD")) {
        if (upgrade(connection, request, answer)) co_return;
        cors.decorate(answer, request.header("Origin"));
      } else {
        answer = handle_request(router, cors, request);
      }
    } catch (...) {
      answer = HttpResponse::empty(500);
    }
    auto res = to_beast(std::move(answer), req);
    bool close = !res.keep_alive();
    boost::system::error_code write_ec;
    co_await http::async_write(connection->socket, res, asio::redirect_error(asio::use_awaitable, write_ec));
    {
      std::lock_guard lock(mutex);
      connection->busy = false;
      close = close || shutting_down;
    }
    if (write_ec || close) break;
  }
  boost::system::error_code ignored;
  connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
  connection->socket.close(ignored);
  forget(connection);
}

bool HttpServer::Impl::upgrade(const std::shared_ptr<Connection>& connection, const HttpRequest& request,
                               HttpResponse& refusal) {
  if (auto refused = ws_upgrade_refusal(request, cors)) {
    refusal = std::move(*refused);
    return false;
  }
  {
    std::lock_guard lock(mutex);
    if (shutting_down) {
      refusal = HttpResponse::empty(503);
      return false;
    }
    connections.erase(connection);
    changed.notify_all();
  }
  start_ws_session(std::move(connection->socket), request, cors, ws_state, ws_sessions, io.get_executor());
  return true;
}

void HttpServer::Impl::forget(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex);
  connections.erase(connection);
  changed.notify_all();
}

void HttpServer::Impl::close_idle_connections() {
  std::lock_guard lock(mutex);
  for (const auto& connection : connections) {
    if (connection->busy) continue;
    // The socket belongs to its strand; cancel the pending read there.
    asio::post(connection->socket.get_executor(), [connection] {
      boost::system::error_code ignored;
      connection->socket.cancel(ignored);
    });
  }
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  if (!impl_) return;
  impl_->io.stop();
  for (auto& thread : impl_->threads) {
    if (thread.joinable()) thread.join();
  }
}

errors::Result<std::unique_ptr<HttpServer>> HttpServer::start(int listen_fd, Router router, CorsPolicy cors,
                                                              unsigned io_threads,
                                                              std::shared_ptr<WsGatewayState> ws_state) {
  auto impl = std::make_unique<Impl>(std::move(router), std::move(cors), std::move(ws_state));
  boost::system::error_code ec;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const tcp protocol = addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  impl->acceptor.assign(protocol, listen_fd, ec);
  if (ec) {
    ::close(listen_fd);
    return std::unexpected(errors::Error(ec.message()).context("register API listener"));
  }
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  std::unique_ptr<HttpServer> server(new HttpServer(std::move(impl)));
  Impl& state = *server->impl_;
  try {
    for (unsigned i = 0; i < std::max(1u, io_threads); ++i) {
      {
        std::lock_guard lock(state.mutex);
        ++state.running_threads;
      }
      state.threads.emplace_back([&state] {
        try {
          state.io.run();
        } catch (...) {
          std::lock_guard lock(state.mutex);
          if (!state.failure) state.failure = errors::Error("I/O thread failed").context("gateway server");
        }
        std::lock_guard lock(state.mutex);
        --state.running_threads;
        state.changed.notify_all();
      });
    }
  } catch (const std::system_error& e) {
    return std::unexpected(errors::Error(e.what()).context("start API gateway I/O threads"));
  }
  return server;
}

void HttpServer::wait_for_stop() {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->stop_requested || impl_->failure.has_value(); });
}

void HttpServer::request_stop() {
  std::lock_guard lock(impl_->mutex);
  impl_->stop_requested = true;
  impl_->changed.notify_all();
}

errors::Result<void> HttpServer::shutdown(std::chrono::milliseconds grace) {
  Impl& state = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  {
    std::lock_guard lock(state.mutex);
    state.shutting_down = true;
  }
  asio::post(state.io, [&state] {
    boost::system::error_code ignored;
    state.acceptor.close(ignored);
  });
  state.close_idle_connections();
  // Sessions and their streams end as after a broken connection; calls
  // still waiting on the service bus are cut short.
  state.ws_sessions->close_all();
  if (state.ws_state) state.ws_state->service->interrupt();
  {
    // The I/O threads return by themselves once every connection, session
    // and stream has ended.
    std::unique_lock lock(state.mutex);
    state.changed.wait_until(lock, deadline, [&] { return state.running_threads == 0; });
  }
  state.io.stop();
  for (auto& thread : state.threads) {
    if (thread.joinable()) thread.join();
  }
  std::lock_guard lock(state.mutex);
  state.connections.clear();
  if (state.failure) return std::unexpected(*state.failure);
  return {};
}

}  // namespace korvane::ws_gateway
