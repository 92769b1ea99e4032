#include <utility>
// Boost 1.74's Asio needs <utility> before its own headers.
#include "runtime/ws_runtime/connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstring>
#include <deque>

#include <sys/eventfd.h>
#include <unistd.h>

#include "common/log.hpp"
#include "common/time.hpp"
#include "runtime/ws_runtime/inbound.hpp"
#include "ws_rpc/stream_id.hpp"

namespace korvane::runtime::ws_runtime {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace frame = ws_rpc::frame;
using tcp = asio::ip::tcp;
using errors::BusError;
using Executor = asio::io_context::executor_type;
using Clock = std::chrono::steady_clock;

// The connection under the WebSocket layer. While `more` is set, writes tell
// the kernel that another message follows at once: the REQUESTs of a queue
// worked through in one go leave in as few segments as they fill, instead
// of one segment, and one wake-up of the gateway, each.
class CorkingStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  explicit CorkingStream(const Executor& executor) : next_(executor) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }

  // Whether the next writes are followed at once by another. Whoever sets it
  // writes again, or flushes, before the connection waits for anything.
  void set_more(bool more) { more_ = more; }
  // Sends whatever an earlier write held back.
  void flush() {
    beast::error_code ignored;
    next_.socket().set_option(tcp::no_delay(true), ignored);
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return next_.socket().async_send(buffers, more_ ? MSG_MORE : 0, std::forward<Handler>(handler));
  }

 private:
  beast::tcp_stream next_;
  bool more_ = false;
};

template <class Handler>
void async_teardown(beast::role_type role, CorkingStream& stream, Handler&& handler) {
  beast::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using WsStream = websocket::stream<CorkingStream>;

constexpr std::string_view kLogConnection = "korvane::runtime::ws_runtime";
constexpr auto kFirstBackoff = std::chrono::milliseconds(200);
constexpr auto kMaxBackoff = std::chrono::milliseconds(5000);
constexpr auto kLateTick = std::chrono::milliseconds(5);
constexpr std::uint32_t kMissedPongsLimit = 2;
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;

enum class Outcome { Reconnect, End };

struct WsUrl {
  std::string host;
  std::string port;
  std::string target;
  bool secure = false;
};

std::optional<WsUrl> parse_url(std::string_view url) {
  WsUrl out;
  if (url.starts_with("wss://")) {
    out.secure = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  out.port = out.secure ? "443" : "80";
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') out.port = authority.substr(close + 2);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  } else {
    out.host = std::string(authority);
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

// Commands and the connection's own events wake the task through an
// eventfd that its reactor watches. A command is queued from the caller's
// thread with one write and no lock held: were the task handed a post
// instead, its thread would wake while the caller still held the reactor's
// lock, and sleep again at once to wait for it. The eventfd is shared with
// the queue's wake, which may still run after the task has gone: it is
// closed once neither needs it.
class WakeSignal {
 public:
  WakeSignal() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~WakeSignal() {
    if (fd_ >= 0) ::close(fd_);
  }
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  int fd() const { return fd_; }
  // From any thread.
  void notify() const { (void)eventfd_write(fd_, 1); }
  // Takes the wakes that came since the last time.
  void drain() const {
    eventfd_t ignored = 0;
    (void)eventfd_read(fd_, &ignored);
  }

 private:
  int fd_;
};

// One open connection. The reader and the pinger run beside the main loop on
// the same thread; only the main loop writes.
struct Live {
  explicit Live(WsStream stream) : ws(std::move(stream)) {}

  WsStream ws;
  StreamTable table;
  std::deque<std::uint32_t> pongs_due;
  std::optional<Outcome> ended;
  bool tick = false;
  bool pong_pending = false;
  std::uint32_t missed_pongs = 0;
  bool keepalive = true;
  // A REQUEST or CANCEL went out with more announced behind it.
  bool corked = false;
};

class ConnectionTask {
 public:
  ConnectionTask(Executor executor, std::string url, std::shared_ptr<CmdQueue> commands,
                 std::optional<SessionHandle> session, std::shared_ptr<SerialRunner> session_events,
                 ConnectionSettings settings)
      : executor_(std::move(executor)),
        url_(std::move(url)),
        commands_(std::move(commands)),
        session_(std::move(session)),
        session_events_(std::move(session_events)),
        settings_(settings),
        pause_(std::make_shared<asio::steady_timer>(executor_)),
        watch_(executor_) {}

  // Whatever way the task ends (its own end, or the runtime torn down around
  // it), later commands fail and queued ones are released unanswered. The
  // eventfd belongs to the signal, not to the reactor's watch.
  ~ConnectionTask() {
    commands_->close_receiver();
    if (watch_.is_open()) (void)watch_.release();
  }

  asio::awaitable<void> run();

 private:
  asio::awaitable<std::expected<WsStream, std::string>> connect();
  asio::awaitable<Outcome> run_ws_connection(WsStream stream);
  asio::awaitable<Outcome> backoff_or_shutdown(std::chrono::milliseconds pause);
  bool drain_after_failed_attempt(const std::string& text);
  asio::awaitable<void> read_loop(std::shared_ptr<Live> live);
  asio::awaitable<void> ping_loop(std::shared_ptr<Live> live);
  asio::awaitable<void> handle_command(Live& live, ConnCmd cmd);
  asio::awaitable<void> handle_tick(Live& live);
  asio::awaitable<bool> write(Live& live, const ws_rpc::Frame& frame, bool more = false);
  asio::awaitable<void> write_bytes(Live& live, const std::string& bytes, bool more, beast::error_code& ec);
  void end_connection(Live& live, Outcome outcome);
  void wake() const { signal_->notify(); }
  asio::awaitable<void> wait_for_wake();
  asio::awaitable<bool> wait_for_wake_until(Clock::time_point until);
  // The session's callbacks run on the thread that changes its state, and
  // may wait for this task: the change is made off it.
  void note_up() const {
    if (session_) session_events_->post([session = *session_] { session.note_transport_up("ws open"); });
  }
  void note_down(std::string_view reason) const {
    if (session_) {
      session_events_->post([session = *session_, reason = std::string(reason)] { session.note_transport_down(reason); });
    }
  }

  Executor executor_;
  std::string url_;
  std::shared_ptr<CmdQueue> commands_;
  std::optional<SessionHandle> session_;
  std::shared_ptr<SerialRunner> session_events_;
  ConnectionSettings settings_;
  std::shared_ptr<WakeSignal> signal_ = std::make_shared<WakeSignal>();
  // Ends a pause early when a wake comes.
  std::shared_ptr<asio::steady_timer> pause_;
  asio::posix::stream_descriptor watch_;
};

asio::awaitable<void> ConnectionTask::run() {
  if (signal_->fd() < 0) {
    KORVANE_WARN(kLogConnection, "ws wake signal: {}", std::strerror(errno));
    co_return;
  }
  boost::system::error_code assigned;
  watch_.assign(signal_->fd(), assigned);
  if (assigned) {
    KORVANE_WARN(kLogConnection, "ws wake signal: {}", assigned.message());
    co_return;
  }
  commands_->set_wake([signal = signal_] { signal->notify(); });
  auto backoff = kFirstBackoff;
  for (;;) {
    auto opened = co_await connect();
    if (opened) {
      backoff = kFirstBackoff;
      note_up();
      if (co_await run_ws_connection(std::move(*opened)) == Outcome::End) co_return;
      KORVANE_WARN(kLogConnection, "ws {} disconnected; reconnecting", url_);
      note_down("ws closed");
    } else {
      KORVANE_DEBUG(kLogConnection, "ws connect {} failed: {}", url_, opened.error());
      note_down("ws connect failed");
      if (!drain_after_failed_attempt(fmt::format("ws connect failed: {}", opened.error()))) co_return;
    }
    if (co_await backoff_or_shutdown(backoff) == Outcome::End) co_return;
    backoff = std::min(backoff * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxBackoff));
  }
}

asio::awaitable<std::expected<WsStream, std::string>> ConnectionTask::connect() {
  using Result = std::expected<WsStream, std::string>;
  const auto url = parse_url(url_);
  if (!url) co_return Result(std::unexpect, fmt::format("invalid websocket url {}", url_));
  if (url->secure) co_return Result(std::unexpect, std::string("TLS is not available: plain ws connections only"));
  beast::error_code ec;
  tcp::resolver resolver(executor_);
  auto endpoints = co_await resolver.async_resolve(url->host, url->port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Result(std::unexpect, ec.message());
  WsStream ws(executor_);
  co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Result(std::unexpect, ec.message());
  // Every frame leaves at once: a REQUEST written while an earlier one is
  // unacknowledged must not wait for that acknowledgement.
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec);
  ws.read_message_max(kMaxMessage);
  ws.auto_fragment(false);
  ws.binary(true);
  const std::string host = url->host.find(':') != std::string::npos ? fmt::format("[{}]:{}", url->host, url->port)
                                                                     : fmt::format("{}:{}", url->host, url->port);
  co_await ws.async_handshake(host, url->target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Result(std::unexpect, ec.message());
  co_return Result(std::move(ws));
}

// False when a Shutdown was among the queued commands.
bool ConnectionTask::drain_after_failed_attempt(const std::string& text) {
  while (auto cmd = commands_->try_pop()) {
    if (auto* start = std::get_if<ConnCmd::Start>(&cmd->cmd)) {
      start->refuse(BusError::protocol(text));
    } else if (std::holds_alternative<ConnCmd::Shutdown>(cmd->cmd)) {
      return false;
    }
  }
  return true;
}

asio::awaitable<Outcome> ConnectionTask::backoff_or_shutdown(std::chrono::milliseconds pause) {
  const auto until = common::saturating_add(Clock::now(), pause);
  for (;;) {
    while (auto cmd = commands_->try_pop()) {
      if (auto* start = std::get_if<ConnCmd::Start>(&cmd->cmd)) {
        start->refuse(BusError::protocol("websocket reconnecting"));
      } else if (std::holds_alternative<ConnCmd::Shutdown>(cmd->cmd)) {
        co_return Outcome::End;
      }
    }
    if (commands_->senders_gone()) co_return Outcome::End;
    if (!co_await wait_for_wake_until(until)) co_return Outcome::Reconnect;
  }
}

asio::awaitable<void> ConnectionTask::wait_for_wake() {
  boost::system::error_code ec;
  co_await watch_.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  signal_->drain();
}

// False once `until` has passed. The watch's handler may run after the
// pause is over: it cuts only the pause it was started for.
asio::awaitable<bool> ConnectionTask::wait_for_wake_until(Clock::time_point until) {
  pause_->expires_at(until);
  auto current = std::make_shared<bool>(true);
  watch_.async_wait(asio::posix::descriptor_base::wait_read,
                    [pause = pause_, current](const boost::system::error_code& ec) {
                      if (!ec && *current) pause->cancel();
                    });
  beast::error_code ec;
  co_await pause_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  *current = false;
  boost::system::error_code ignored;
  watch_.cancel(ignored);
  if (!ec) co_return false;
  signal_->drain();
  co_return true;
}

asio::awaitable<Outcome> ConnectionTask::run_ws_connection(WsStream stream) {
  auto live = std::make_shared<Live>(std::move(stream));
  asio::co_spawn(executor_, read_loop(live), asio::detached);
  asio::co_spawn(executor_, ping_loop(live), asio::detached);
  while (!live->ended) {
    bool worked = false;
    if (live->tick) {
      live->tick = false;
      worked = true;
      co_await handle_tick(*live);
    }
    while (!live->ended && !live->pongs_due.empty()) {
      const std::uint32_t id = live->pongs_due.front();
      live->pongs_due.pop_front();
      worked = true;
      if (!co_await write(*live, frame::Pong{id})) end_connection(*live, Outcome::Reconnect);
    }
    if (live->ended) break;
    if (auto cmd = commands_->try_pop()) {
      worked = true;
      co_await handle_command(*live, std::move(*cmd));
      continue;
    }
    if (commands_->senders_gone()) end_connection(*live, Outcome::End);
    if (worked || live->ended) continue;
    if (live->corked) {
      live->ws.next_layer().flush();
      live->corked = false;
    }
    co_await wait_for_wake();
  }
  co_return *live->ended;
}

asio::awaitable<void> ConnectionTask::handle_command(Live& live, ConnCmd cmd) {
  if (std::holds_alternative<ConnCmd::Shutdown>(cmd.cmd)) {
    end_connection(live, Outcome::End);
    co_return;
  }
  if (auto* cancel = std::get_if<ConnCmd::Cancel>(&cmd.cmd)) {
    (void)co_await write(live, frame::Cancel{cancel->stream_id}, commands_->has_queued());
    co_return;
  }
  auto& start = std::get<ConnCmd::Start>(cmd.cmd);
  auto encoded = ws_rpc::encode_frame(frame::Request{start.stream_id, std::move(start.header), std::move(start.body)});
  if (!encoded) {
    start.refuse(BusError::protocol(encoded.error().to_string()));
    co_return;
  }
  // In the table before the REQUEST leaves, so that the reader finds the
  // stream whenever the gateway's first frame for it comes in.
  start.mark_entered();
  live.table.insert_or_assign(start.stream_id, StreamState{std::move(start.kind)});
  beast::error_code ec;
  co_await write_bytes(live, *encoded, commands_->has_queued(), ec);
  if (ec) {
    if (auto entry = live.table.extract(start.stream_id); !entry.empty()) start.kind = std::move(entry.mapped().kind);
    start.refuse(BusError::protocol(fmt::format("ws send failed: {}", ec.message())));
    end_connection(live, Outcome::Reconnect);
    co_return;
  }
  start.start_reply.send({});
}

asio::awaitable<void> ConnectionTask::handle_tick(Live& live) {
  if (!live.keepalive) co_return;
  if (live.pong_pending) {
    live.missed_pongs = live.missed_pongs == UINT32_MAX ? UINT32_MAX : live.missed_pongs + 1;
    if (live.missed_pongs >= kMissedPongsLimit) {
      KORVANE_WARN(kLogConnection, "ws ping timeout; reconnecting");
      end_connection(live, Outcome::Reconnect);
      co_return;
    }
  }
  live.pong_pending = true;
  if (!co_await write(live, frame::Ping{ws_rpc::kConnectionStreamId})) end_connection(live, Outcome::Reconnect);
}

asio::awaitable<bool> ConnectionTask::write(Live& live, const ws_rpc::Frame& frame, bool more) {
  if (live.ended) co_return false;
  auto encoded = ws_rpc::encode_frame(frame);
  if (!encoded) co_return false;
  beast::error_code ec;
  co_await write_bytes(live, *encoded, more, ec);
  co_return !ec;
}

// One binary message. With `more` the kernel may hold it until the next
// write, which the caller promises: the main loop writes the queued command
// next, or flushes before it waits.
asio::awaitable<void> ConnectionTask::write_bytes(Live& live, const std::string& bytes, bool more,
                                                  beast::error_code& ec) {
  live.ws.next_layer().set_more(more);
  co_await live.ws.async_write(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  live.ws.next_layer().set_more(false);
  live.corked = more && !ec;
}

asio::awaitable<void> ConnectionTask::read_loop(std::shared_ptr<Live> live) {
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    buffer.clear();
    co_await live->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (live->ended) co_return;
    if (ec) {
      const bool closed = ec == websocket::error::closed || ec == asio::error::eof ||
                          ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
      if (!closed) KORVANE_WARN(kLogConnection, "ws recv error: {}", ec.message());
      end_connection(*live, Outcome::Reconnect);
      co_return;
    }
    if (!live->ws.got_binary()) continue;
    const auto data = buffer.cdata();
    auto decoded = ws_rpc::decode_frame(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (!decoded) {
      KORVANE_WARN(kLogConnection, "ws bad frame: {}", decoded.error().to_string());
      continue;
    }
    if (auto* trailer = std::get_if<frame::Trailer>(&*decoded); trailer && trailer->stream_id == 0) {
      live->pong_pending = false;
      live->keepalive = false;
    } else if (auto* ping = std::get_if<frame::Ping>(&*decoded)) {
      live->pongs_due.push_back(ping->stream_id);
      wake();
    } else if (std::holds_alternative<frame::Pong>(*decoded)) {
      live->pong_pending = false;
      live->missed_pongs = 0;
    } else {
      handle_inbound_frame(live->table, std::move(*decoded));
    }
  }
}

// Ticks on the period's grid while taken on time; a late one restarts the
// grid from when it was taken, so missed ticks never come in a burst.
asio::awaitable<void> ConnectionTask::ping_loop(std::shared_ptr<Live> live) {
  asio::steady_timer timer(executor_);
  auto due = common::saturating_add(Clock::now(), settings_.ping_period);
  while (!live->ended && live->keepalive) {
    timer.expires_at(due);
    beast::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (live->ended || !live->keepalive) co_return;
    const auto now = Clock::now();
    due = now > due + kLateTick ? common::saturating_add(now, settings_.ping_period)
                                : common::saturating_add(due, settings_.ping_period);
    live->tick = true;
    wake();
  }
}

// The same for every cause: every open stream fails, the socket closes
// without a closing handshake of ours, and the reader and pinger stop.
void ConnectionTask::end_connection(Live& live, Outcome outcome) {
  if (live.ended) return;
  live.ended = outcome;
  beast::error_code ignored;
  beast::get_lowest_layer(live.ws).socket().close(ignored);
  StreamTable table = std::move(live.table);
  live.table.clear();
  for (auto& [id, stream] : table) fail_stream(std::move(stream), BusError::protocol("websocket closed"));
  wake();
}

}  // namespace

void spawn_connection_loop(asio::io_context& io, std::string url, std::shared_ptr<CmdQueue> commands,
                           std::optional<SessionHandle> session, std::shared_ptr<SerialRunner> session_events,
                           ConnectionSettings settings) {
  auto task = std::make_shared<ConnectionTask>(io.get_executor(), std::move(url), std::move(commands), std::move(session),
                                               std::move(session_events), settings);
  asio::co_spawn(io, [task]() -> asio::awaitable<void> { co_await task->run(); }, asio::detached);
}

}  // namespace korvane::runtime::ws_runtime
