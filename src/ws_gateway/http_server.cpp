#include <utility>
// Boost 1.74's Asio needs <utility> before its own headers.
#include "ws_gateway/http_server.hpp"

#include <strings.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/time.hpp"
#include "ws_gateway/ws.hpp"

namespace korvane::ws_gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Clock = std::chrono::steady_clock;

// One open connection; `busy` while a request is being answered. While it
// streams a body or waits for a pending response, `stream_wake` is the timer
// it sleeps on and `stream_stopped` (touched only on the connection's
// thread) ends the stream, or the wait.
//
// `deadline` is when the read or write under way gives up on the client
// (max while none is under way); `watchdog` wakes at or before it and
// cancels the socket's work once it has passed, setting `timed_out`. A later deadline leaves the
// timer alone (it wakes early and waits again), so a request that arrives
// at once costs no timer operation. These, and `ended`, are touched only on
// the connection's thread.
struct Connection {
  tcp::socket socket;
  std::atomic<bool> busy = false;
  std::shared_ptr<asio::steady_timer> stream_wake;
  bool stream_stopped = false;
  asio::steady_timer watchdog;
  Clock::time_point deadline = Clock::time_point::max();
  bool timed_out = false;
  bool ended = false;
  explicit Connection(tcp::socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {}

  void wait_by(Clock::time_point by) {
    deadline = by;
    if (watchdog.expiry() > by) watchdog.cancel();
  }
  void stop_clock() { deadline = Clock::time_point::max(); }
};

namespace {

// How long a connection refused for a malformed request is still read from
// (and what arrives dropped) after the answer: closing at once on unread
// input would reset the connection, and the reset can overtake the answer.
constexpr std::chrono::milliseconds kRefusalLinger{2000};

// Out of descriptors, the refused connection stays in the backlog and keeps
// the listener readable: accepting again at once would spin. The accept
// loop pauses this long instead, until the open connections free some.
constexpr std::chrono::milliseconds kAcceptPause{50};

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

std::vector<std::unique_ptr<asio::io_context>> single_threaded_contexts(unsigned count) {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < std::max(1u, count); ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  return contexts;
}

}  // namespace

struct HttpServer::Impl {
  // One io_context per I/O thread. A connection, its WebSocket session and
  // the session's streams all live on one of them, so handing a frame from
  // a stream to its session, or a read to the session, never wakes another
  // thread; only the bus threads' hand-overs cross threads.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // Idle contexts keep running until shutdown.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  // The acceptor is not thread-safe: the accept loop and the close at
  // shutdown both run on the first context's one thread.
  tcp::acceptor acceptor;
  asio::steady_timer accept_pause;  // on the acceptor's thread too
  std::size_t next_context = 0;     // touched by the accept loop only
  Router router;
  CorsPolicy cors;
  std::shared_ptr<const LocalHosts> hosts;
  std::shared_ptr<WsGatewayState> ws_state;
  RequestTimeouts timeouts;
  std::shared_ptr<WsSessions> ws_sessions = std::make_shared<WsSessions>();
  std::vector<std::thread> threads;
  std::size_t running_threads = 0;

  std::mutex mutex;
  std::condition_variable changed;
  bool stop_requested = false;
  // Set under the mutex, read without it by the connections between their
  // requests: a shutdown and a connection that ends a request agree through
  // it and `busy` (each stores its own, then reads the other's), so one of
  // the two closes the connection.
  std::atomic<bool> shutting_down = false;
  std::optional<errors::Error> failure;
  std::set<std::shared_ptr<Connection>> connections;
  // Handlers run here, never on the I/O threads: some gather large views
  // (rates, registries) and some wait (a tank start).
  asio::thread_pool handlers;

  Impl(Router r, CorsPolicy c, std::shared_ptr<const LocalHosts> h, std::shared_ptr<WsGatewayState> state,
       RequestTimeouts t, unsigned io_threads, unsigned handler_threads)
      : contexts(single_threaded_contexts(io_threads)),
        acceptor(*contexts.front()),
        accept_pause(*contexts.front()),
        router(std::move(r)),
        cors(std::move(c)),
        hosts(std::move(h)),
        ws_state(std::move(state)),
        timeouts(t),
        handlers(handler_threads) {
    for (auto& context : contexts) keep_running.push_back(asio::make_work_guard(*context));
  }

  void stop_contexts() {
    for (auto& context : contexts) context->stop();
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
  // Answers `status` and closes, reading and dropping what the client
  // still sends for a little while, so that the answer is not lost to a
  // reset.
  asio::awaitable<void> refuse(std::shared_ptr<Connection> connection, unsigned status);
  asio::awaitable<HttpResponse> answer_on_pool(HttpRequest request);
  asio::awaitable<void> stream_body(std::shared_ptr<Connection> connection, HttpResponse response, unsigned version);
  asio::awaitable<HttpResponse> await_pending(std::shared_ptr<Connection> connection, HttpResponse placeholder);
  void close_idle_connections();
  // True when the connection, with what was read past the request, was
  // handed to a WebSocket session.
  bool upgrade(const std::shared_ptr<Connection>& connection, const HttpRequest& request,
               const beast::flat_buffer& read_ahead, HttpResponse& refusal);
  void stop_streams();
  void forget(const std::shared_ptr<Connection>& connection);
};

namespace {

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The target without the scheme and authority of an absolute form
// ("http://host:port/path?query" gives "/path?query"); an absolute form
// without a path names "/".
std::string origin_form(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!starts_with_no_case(target, scheme)) continue;
    const std::string_view rest = target.substr(scheme.size());
    const std::string_view after_authority = rest.substr(std::min(rest.find_first_of("/?"), rest.size()));
    if (after_authority.starts_with('/')) return std::string(after_authority);
    return "/" + std::string(after_authority);
  }
  return std::string(target);
}

HttpRequest to_request(const http::request<http::string_body>& req) {
  HttpRequest out;
  out.method = std::string(req.method_string().data(), req.method_string().size());
  const std::string target = origin_form(std::string_view(req.target().data(), req.target().size()));
  const auto question = target.find('?');
  out.path = target.substr(0, question);
  if (question != std::string::npos) out.query = target.substr(question + 1);
  for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string().data(), field.name_string().size()),
                             std::string(field.value().data(), field.value().size()));
  out.body = req.body();
  out.version = req.version();
  return out;
}

http::response<http::empty_body> beast_head(const HttpResponse& response,
                                            const http::request<http::string_body>& req) {
  http::response<http::empty_body> res{static_cast<http::status>(response.status), req.version()};
  for (const auto& [name, value] : response.headers) res.insert(name, value);
  res.content_length(response.body_text().size());
  res.keep_alive(req.keep_alive());
  return res;
}

// The head as the serializer writes it: the start line, each field as it is
// held, the empty line. Flat, it goes out with the body in one send.
std::string head_bytes(const http::response_header<>& head) {
  const unsigned version = head.version();
  const unsigned code = head.result_int();
  const auto digit = [](unsigned n) { return static_cast<char>('0' + n % 10); };
  const char start[] = {'H', 'T', 'T', 'P', '/', digit(version / 10), '.', digit(version), ' ',
                        digit(code / 100), digit(code / 10), digit(code), ' '};
  std::string out(start, sizeof start);
  const auto reason = head.reason();
  out.append(reason.data(), reason.size()).append("\r\n");
  for (const auto& field : head) {
    const auto name = field.name_string();
    const auto value = field.value();
    out.append(name.data(), name.size()).append(": ").append(value.data(), value.size()).append("\r\n");
  }
  return out.append("\r\n");
}

template <std::size_t N>
using Pieces = std::array<asio::const_buffer, N>;

template <std::size_t N>
std::size_t unsent(const Pieces<N>& pieces) {
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  return total;
}

template <std::size_t N>
void consume(Pieces<N>& pieces, std::size_t sent) {
  for (auto& piece : pieces) {
    const std::size_t used = std::min(sent, piece.size());
    piece += used;
    sent -= used;
  }
}

// Writes the pieces whole: at once as far as the socket takes them (it is
// in non-blocking mode), waiting for room only for the rest. A client that
// makes no room for `progress` has the connection's work cancelled, so a
// reader that stopped reading holds neither the descriptor nor the answer.
template <std::size_t N>
asio::awaitable<boost::system::error_code> write_all(Connection& connection, Pieces<N> pieces,
                                                     std::chrono::milliseconds progress) {
  boost::system::error_code ec;
  while (unsent(pieces) != 0) {
    consume(pieces, connection.socket.write_some(pieces, ec));
    if (ec != asio::error::would_block) {
      if (ec) break;
      continue;
    }
    ec = {};
    connection.wait_by(common::saturating_add(Clock::now(), progress));
    co_await connection.socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    connection.stop_clock();
    if (!ec && connection.timed_out) ec = asio::error::timed_out;
    if (ec) break;
  }
  co_return ec;
}

// Writes the answer whole; a shared body is written from where it is held,
// never copied.
asio::awaitable<boost::system::error_code> write_answer(Connection& connection, HttpResponse answer,
                                                        const http::request<http::string_body>& req,
                                                        std::chrono::milliseconds progress) {
  const std::string head = head_bytes(beast_head(answer, req));
  const std::string_view body = req.method() == http::verb::head ? std::string_view() : answer.body_text();
  auto writing = write_all(connection, Pieces<2>{asio::buffer(head), asio::buffer(body.data(), body.size())}, progress);
  co_return co_await std::move(writing);
}

// How reading a request ended: with the request whole, with a request that
// is refused (answered `refusal`, then closed), or with nothing to answer
// (the client left, failed, or took too long).
struct ReadEnd {
  enum class Kind { request, refused, closed };
  Kind kind = Kind::closed;
  unsigned refusal = 0;

  static ReadEnd request() { return {Kind::request}; }
  static ReadEnd refused(unsigned status) { return {Kind::refused, status}; }
  static ReadEnd closed() { return {Kind::closed}; }
};

using RequestParser = http::request_parser<http::string_body>;

// The most a request's head may hold, its request line included.
constexpr std::size_t kHeadLimit = 8 * 1024;

// Puts what the buffer holds into the parser until the parser needs more,
// has the request, or, when it is not eager, has the head.
boost::system::error_code feed(RequestParser& parser, beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  while (buffer.size() != 0 && !parser.is_done()) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) return {};
    if (ec || used == 0 || (!parser.eager() && parser.is_header_done())) return ec;
  }
  return ec;
}

// The answer to a request the parser gave up on, by why it did. A head
// over the limit is the target's fault when the request line alone does
// not fit: the parser has not taken it, and no line ends within the limit.
unsigned parse_refusal(const boost::system::error_code& ec, const RequestParser& parser,
                       const beast::flat_buffer& unread) {
  if (ec == http::error::header_limit) {
    const std::string_view head(static_cast<const char*>(unread.data().data()), unread.size());
    const bool line_fits = !parser.get().target().empty() || head.substr(0, kHeadLimit).find('\n') != head.npos;
    return line_fits ? 431 : 414;
  }
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::bad_version) return 505;
  return 400;
}

// A head that does not say for sure where the request ends, or that no
// host can be told from. The parser reads only a last coding of "chunked"
// as chunked and takes any other Transfer-Encoding for no body at all, which
// would let the body pass for the next request; HTTP/1.0 has no transfer
// codings, so its framing is faulty whatever the coding (RFC 9112 6.1).
bool malformed_head(const RequestParser& parser) {
  const auto& req = parser.get();
  const bool coded = req.count(http::field::transfer_encoding) != 0;
  if (coded && (!parser.chunked() || req.version() < 11)) return true;
  const std::size_t hosts = req.count(http::field::host);
  return hosts > 1 || (hosts == 0 && req.version() >= 11);
}

// The refusal of a head that parsed, or 0: a version other than 1.x, a
// method this server does not know at all (a known one that a path does not
// take is the routes' 405), a malformed head.
unsigned head_refusal(const RequestParser& parser) {
  const auto& req = parser.get();
  if (req.version() / 10 != 1) return 505;
  if (req.method() == http::verb::unknown) return 501;
  return malformed_head(parser) ? 400 : 0;
}

bool expects_continue(const http::request_header<>& req) {
  const auto expect = req[http::field::expect];
  return req.version() >= 11 && beast::iequals(beast::string_view(expect.data(), expect.size()), "100-continue");
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Parses one request into `parser`, what was read ahead first. The socket
// is read only when the parser needs more, and the read waits in the
// reactor: a request that arrives whole costs that wait and one read. Once
// the head is there and sound, its body is read, after "100 Continue" when
// the client waits for it. The head must be whole within `timeouts.head`
// of its first byte (of the connection's accept, when `head_clock_running`
// says the clock started then); each read of the body must bring something
// within `timeouts.body_progress`.
asio::awaitable<ReadEnd> read_request(Connection& connection, beast::flat_buffer& buffer, RequestParser& parser,
                                      const RequestTimeouts& timeouts, bool head_clock_running) {
  parser.eager(false);
  parser.header_limit(kHeadLimit);
  bool head_checked = false;
  bool continue_sent = false;
  for (;;) {
    if (const auto ec = feed(parser, buffer)) co_return ReadEnd::refused(parse_refusal(ec, parser, buffer));
    if (parser.is_done() && head_checked) co_return ReadEnd::request();
    if (!head_checked && parser.is_header_done()) {
      if (const unsigned refusal = head_refusal(parser)) co_return ReadEnd::refused(refusal);
      head_checked = true;
      parser.eager(true);
      continue;  // to what of the body came with the head
    }
    if (head_checked) {
      if (!continue_sent && expects_continue(parser.get())) {
        continue_sent = true;
        boost::system::error_code ec;
        co_await asio::async_write(connection.socket, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ReadEnd::closed();
      }
      connection.wait_by(common::saturating_add(Clock::now(), timeouts.body_progress));
    } else if (!head_clock_running && (buffer.size() != 0 || parser.got_some())) {
      connection.wait_by(common::saturating_add(Clock::now(), timeouts.head));
      head_clock_running = true;
    }
    const std::size_t size = beast::read_size(buffer, 65536);
    if (size == 0) co_return ReadEnd::closed();
    boost::system::error_code ec;
    const std::size_t n =
        co_await connection.socket.async_read_some(buffer.prepare(size), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    // The end of the stream, a failure and a passed deadline all end it.
    if (ec || connection.timed_out) co_return ReadEnd::closed();
  }
}

// Never sleep past an hour: the timer's own arithmetic stays far from the
// clock's limits, and a stream that names no time is simply polled again.
Clock::time_point bounded(Clock::time_point wake_at) {
  const auto limit = common::saturating_add(Clock::now(), std::chrono::milliseconds(std::chrono::hours(1)));
  return std::min(wake_at, limit);
}

// Cancels the connection's read once its deadline has passed. While no read
// is under way it looks again every `recheck`, which a deadline set later
// never undercuts (the idle time), so setting one touches no timer.
asio::awaitable<void> watch_deadline(std::shared_ptr<Connection> connection, std::chrono::milliseconds recheck) {
  while (!connection->ended) {
    const auto now = Clock::now();
    if (now >= connection->deadline) {
      connection->timed_out = true;
      boost::system::error_code ignored;
      connection->socket.cancel(ignored);
      co_return;
    }
    const bool reading = connection->deadline != Clock::time_point::max();
    connection->watchdog.expires_at(bounded(reading ? connection->deadline : common::saturating_add(now, recheck)));
    boost::system::error_code ignored;
    co_await connection->watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// Ends the connection's watchdog when serving the connection ends, however
// it ends.
struct WatchdogStop {
  Connection& connection;
  ~WatchdogStop() {
    connection.ended = true;
    connection.watchdog.cancel();
  }
};

}  // namespace

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  for (;;) {
    // Connections are spread over the I/O threads in turn.
    auto executor = contexts[next_context++ % contexts.size()]->get_executor();
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(executor, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      if (out_of_descriptors(ec)) {
        accept_pause.expires_after(kAcceptPause);
        boost::system::error_code ignored;
        co_await accept_pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (!acceptor.is_open()) co_return;
        continue;
      }
      // A peer that reset before it was accepted must not end the server;
      // any other failure does.
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) continue;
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
    asio::co_spawn(executor, serve(connection), asio::detached);
  }
}

// GCC 12 inlines Asio's recycling frame allocator into this coroutine and
// then takes the frame's sized delete for a mismatch with its new; it is
// the pair Asio defines for each other.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> HttpServer::Impl::serve(std::shared_ptr<Connection> connection) {
  tcp::socket& socket = connection->socket;
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  // Where the client reached this machine: one of its addresses, whatever
  // the interfaces said when last read.
  const std::string arrived_at = socket.local_endpoint(ec).address().to_string();
  ec = {};
  // The first request's head has its time from the accept on.
  connection->wait_by(common::saturating_add(Clock::now(), timeouts.head));
  const WatchdogStop watchdog_stop{*connection};
  asio::co_spawn(socket.get_executor(), watch_deadline(connection, timeouts.idle), asio::detached);
  beast::flat_buffer buffer;
  for (bool first = true; !ec; first = false) {
    // An idle connection closes once shutdown began. Checked on the
    // connection's thread, where the shutdown's cancel runs too: a connection accepted
    // just before it, whose first read starts only after that cancel ran,
    // would otherwise wait out the whole grace period.
    if (shutting_down) break;
    RequestParser parser;
    if (!first) connection->wait_by(common::saturating_add(Clock::now(), timeouts.idle));
    auto reading = read_request(*connection, buffer, parser, timeouts, first);
    const ReadEnd read_end = co_await std::move(reading);
    connection->stop_clock();
    if (read_end.kind == ReadEnd::Kind::refused) {
      auto refusing = refuse(connection, read_end.refusal);
      co_await std::move(refusing);
    }
    if (read_end.kind != ReadEnd::Kind::request) break;
    const http::request<http::string_body>& req = parser.get();
    // A request that raced the shutdown is still answered; the connection
    // closes after it.
    connection->busy = true;
    HttpResponse answer;
    try {
      HttpRequest request = to_request(req);
      if (auto refused = foreign_refusal(request, cors, *hosts, arrived_at)) {
        answer = std::move(*refused);
      } else if (ws_state && request.path == "/ws" && (request.method == "GET" || request.method == "HEAD")) {
        if (upgrade(connection, request, buffer, answer)) co_return;
        cors.decorate(answer, request);
      } else if (auto ready = handle_request_at_once(router, cors, request)) {
        // A ready answer skips the two hand-overs to the pool and back.
        answer = std::move(*ready);
      } else {
        // Named before it is awaited (see common/async_channel.hpp).
        auto answering = answer_on_pool(std::move(request));
        answer = co_await std::move(answering);
        if (answer.pending) {
          auto waiting = await_pending(connection, std::move(answer));
          answer = co_await std::move(waiting);
        }
      }
    } catch (...) {
      answer = HttpResponse::empty(500);
    }
    if (answer.stream) {
      auto streaming = stream_body(connection, std::move(answer), req.version());
      co_await std::move(streaming);
      break;
    }
    const bool keep_alive = req.keep_alive();
    auto writing = write_answer(*connection, std::move(answer), req, timeouts.write_progress);
    ec = co_await std::move(writing);
    connection->busy = false;
    if (!keep_alive || shutting_down) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  forget(connection);
}
#pragma GCC diagnostic pop

asio::awaitable<void> HttpServer::Impl::refuse(std::shared_ptr<Connection> connection, unsigned status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  const std::string answer = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", status,
                                         std::string_view(reason.data(), reason.size()));
  // The answer, and then reading and dropping what the client still sends
  // until it closes too, have a little while in all.
  connection->wait_by(common::saturating_add(Clock::now(), kRefusalLinger));
  boost::system::error_code ec;
  co_await asio::async_write(connection->socket, asio::buffer(answer),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  connection->socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 4096> scratch{};
  while (!ec && !connection->timed_out && !shutting_down) {
    co_await connection->socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  }
}

bool HttpServer::Impl::upgrade(const std::shared_ptr<Connection>& connection, const HttpRequest& request,
                               const beast::flat_buffer& read_ahead, HttpResponse& refusal) {
  if (auto refused = ws_upgrade_refusal(request)) {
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
  // The session takes the socket in the mode it was accepted in.
  boost::system::error_code ignored;
  connection->socket.non_blocking(false, ignored);
  start_ws_session(std::move(connection->socket), beast::buffers_to_string(read_ahead.data()), request, cors, ws_state,
                   ws_sessions);
  return true;
}

namespace {

asio::awaitable<HttpResponse> handle_on_pool(const Router& router, const CorsPolicy& cors, HttpRequest request) {
  co_return handle_request(router, cors, request);
}

}  // namespace

asio::awaitable<HttpResponse> HttpServer::Impl::answer_on_pool(HttpRequest request) {
  auto handled = asio::co_spawn(handlers, handle_on_pool(router, cors, std::move(request)), asio::use_awaitable);
  co_return co_await std::move(handled);
}

namespace {

// Reads until the client closes or errs (it has nothing more to say on a
// streaming connection), then stops the writer.
asio::awaitable<void> watch_client(std::shared_ptr<Connection> connection) {
  std::array<char, 512> scratch{};
  for (;;) {
    boost::system::error_code ec;
    co_await connection->socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  connection->stream_stopped = true;
  if (connection->stream_wake) connection->stream_wake->cancel();
}

}  // namespace

asio::awaitable<void> HttpServer::Impl::stream_body(std::shared_ptr<Connection> connection, HttpResponse response,
                                                    unsigned version) {
  const std::shared_ptr<BodyStream> stream = std::move(response.stream);
  const auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(executor);
  connection->stream_wake = wake;
  stream->set_waker([executor, wake] { asio::post(executor, [wake] { wake->cancel(); }); });

  // HTTP/1.0 has no chunks: the body runs until the connection closes.
  const bool chunked = version >= 11;
  http::response<http::empty_body> head{static_cast<http::status>(response.status), version};
  for (auto& [name, value] : response.headers) head.insert(name, value);
  head.keep_alive(false);
  head.chunked(chunked);
  const std::string head_text = head_bytes(head);
  const auto progress = timeouts.write_progress;
  auto writing_head = write_all(*connection, Pieces<1>{asio::buffer(head_text)}, progress);
  boost::system::error_code ec = co_await std::move(writing_head);
  if (!ec) asio::co_spawn(executor, watch_client(connection), asio::detached);

  const auto send = [&](std::string_view data) -> asio::awaitable<void> {
    if (data.empty() || ec) co_return;
    if (!chunked) {
      auto writing = write_all(*connection, Pieces<1>{asio::buffer(data.data(), data.size())}, progress);
      ec = co_await std::move(writing);
      co_return;
    }
    const std::string size = fmt::format("{:x}\r\n", data.size());
    auto writing = write_all(
        *connection, Pieces<3>{asio::buffer(size), asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)},
        progress);
    ec = co_await std::move(writing);
  };
  co_await send(response.body);
  while (!ec && !connection->stream_stopped) {
    BodyStream::Poll next = stream->poll(BodyStream::Clock::now());
    co_await send(next.data);
    if (next.ended) {
      if (!ec && chunked) {
        auto writing = write_all(*connection, Pieces<1>{asio::buffer("0\r\n\r\n", 5)}, progress);
        ec = co_await std::move(writing);
      }
      break;
    }
    if (!next.data.empty()) continue;
    wake->expires_at(bounded(next.wake_at));
    boost::system::error_code ignored;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  stream->close();
  connection->stream_wake.reset();
}

asio::awaitable<HttpResponse> HttpServer::Impl::await_pending(std::shared_ptr<Connection> connection,
                                                              HttpResponse placeholder) {
  const std::shared_ptr<PendingResponse> pending = std::move(placeholder.pending);
  const auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(executor);
  connection->stream_wake = wake;
  pending->set_waker([executor, wake] { asio::post(executor, [wake] { wake->cancel(); }); });
  for (;;) {
    if (auto response = pending->poll(PendingResponse::Clock::now(), connection->stream_stopped)) {
      connection->stream_wake.reset();
      for (auto& header : placeholder.headers) response->headers.push_back(std::move(header));
      co_return std::move(*response);
    }
    wake->expires_at(bounded(pending->deadline()));
    boost::system::error_code ignored;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

void HttpServer::Impl::stop_streams() {
  std::lock_guard lock(mutex);
  for (const auto& connection : connections) {
    asio::post(connection->socket.get_executor(), [connection] {
      connection->stream_stopped = true;
      if (connection->stream_wake) connection->stream_wake->cancel();
    });
  }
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
    // The socket belongs to its thread; cancel the pending read there.
    asio::post(connection->socket.get_executor(), [connection] {
      boost::system::error_code ignored;
      connection->socket.cancel(ignored);
    });
  }
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  if (!impl_) return;
  impl_->stop_contexts();
  for (auto& thread : impl_->threads) {
    if (thread.joinable()) thread.join();
  }
}

errors::Result<std::unique_ptr<HttpServer>> HttpServer::start(int listen_fd, Router router, CorsPolicy cors,
                                                              std::shared_ptr<const LocalHosts> hosts,
                                                              unsigned io_threads,
                                                              std::shared_ptr<WsGatewayState> ws_state,
                                                              RequestTimeouts timeouts) {
  auto impl = std::make_unique<Impl>(std::move(router), std::move(cors), std::move(hosts), std::move(ws_state),
                                     timeouts, io_threads, std::max(2u, io_threads));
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
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(), asio::detached);
  std::unique_ptr<HttpServer> server(new HttpServer(std::move(impl)));
  Impl& state = *server->impl_;
  try {
    for (auto& context : state.contexts) {
      {
        std::lock_guard lock(state.mutex);
        ++state.running_threads;
      }
      state.threads.emplace_back([&state, &io = *context] {
        try {
          io.run();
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
  asio::post(state.acceptor.get_executor(), [&state] {
    boost::system::error_code ignored;
    state.acceptor.close(ignored);
    state.accept_pause.cancel();
  });
  state.keep_running.clear();
  state.close_idle_connections();
  // Sessions and their streams end as after a broken connection; calls
  // still waiting on the service bus are cut short.
  state.ws_sessions->close_all();
  if (state.ws_state) state.ws_state->service->interrupt();
  state.stop_streams();
  {
    // The I/O threads return by themselves once every connection, session
    // and stream has ended.
    std::unique_lock lock(state.mutex);
    if (!state.changed.wait_until(lock, deadline, [&] { return state.running_threads == 0; })) {
      KORVANE_WARN("korvane::ws_gateway::server",
                   "{} gateway I/O threads still busy after the {} ms grace; stopping them", state.running_threads,
                   grace.count());
    }
  }
  state.stop_contexts();
  for (auto& thread : state.threads) {
    if (thread.joinable()) thread.join();
  }
  // Whatever was queued for the handlers has lost its connection by now.
  state.handlers.stop();
  state.handlers.join();
  std::lock_guard lock(state.mutex);
  state.connections.clear();
  if (state.failure) return std::unexpected(*state.failure);
  return {};
}

}  // namespace korvane::ws_gateway
