#include <utility>
// Boost 1.74's Asio needs <utility> before its own headers.
#include "ws_gateway/ws.hpp"

#include <fmt/format.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cstdint>
#include <deque>
#include <limits>
#include <unordered_set>

#include "common/log.hpp"
#include "ws_gateway/stream_runner.hpp"

namespace korvane::ws_gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "korvane::ws_gateway::ws";
constexpr auto kCloseHandshakeTimeout = std::chrono::seconds(1);
// Items queued together are gathered into one socket write up to this size.
constexpr std::size_t kGatherBytes = 16u << 10;
// The most publishes a session queues from its reads, without its loop,
// while their answers are outstanding or unwritten.
constexpr std::size_t kPublishesInPlace = 256;

HttpResponse refuse(int status, std::string text) {
  HttpResponse response = HttpResponse::empty(status);
  response.set_header("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool contains_upgrade(std::string_view value) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("upgrade") != std::string::npos;
}

// Follows the frame headers of what a client sends to the WebSocket layer,
// to hold each frame to the frame limit and each message, the data frames
// from its first to its final one, to the message limit. Both are judged by
// the headers, before any payload beyond a limit is read.
class FrameScanner {
 public:
  // False once a frame longer than the limit, or one that takes its message
  // past the message limit, has begun.
  bool scan(const unsigned char* bytes, std::size_t n) {
    while (n > 0) {
      if (payload_left_ > 0) {
        const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
        payload_left_ -= skip;
        bytes += skip;
        n -= skip;
        continue;
      }
      header_[header_len_++] = *bytes++;
      --n;
      if (header_len_ < 2 || header_len_ < header_size()) continue;
      const std::uint64_t length = payload_length();
      if (length > kMaxInboundFrame) return false;
      if (!control_frame(header_)) {
        if (message_ + length > kMaxInboundMessage) return false;
        message_ = final_frame(header_) ? 0 : message_ + length;
        in_message_ = !final_frame(header_);
      }
      payload_left_ = length;
      header_len_ = 0;
    }
    return true;
  }

  // Between two messages: nothing of the next frame has been scanned, and
  // no message is under way.
  bool at_boundary() const { return at_frame_boundary() && !in_message_; }
  bool at_frame_boundary() const { return header_len_ == 0 && payload_left_ == 0; }
  std::uint64_t payload_left() const { return payload_left_; }

  // How many of the `n` bytes at `next`, the bytes that follow those
  // scanned, belong to the frame under way, or to the frame they begin.
  // All of them while that frame's header is not whole.
  std::size_t frame_part(const unsigned char* next, std::size_t n) const {
    if (payload_left_ > 0) return static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
    unsigned char header[14];
    std::copy_n(header_, header_len_, header);
    const std::size_t added = std::min(n, sizeof header - header_len_);
    std::copy_n(next, added, header + header_len_);
    const std::size_t have = header_len_ + added;
    if (have < 2 || have < header_size(header)) return n;
    const std::uint64_t rest = header_size(header) - header_len_;
    const std::uint64_t length = payload_length(header);
    if (length >= std::numeric_limits<std::uint64_t>::max() - rest) return n;
    return static_cast<std::size_t>(std::min<std::uint64_t>(rest + length, n));
  }

  static bool final_frame(const unsigned char* header) { return (header[0] & 0x80) != 0; }
  static bool control_frame(const unsigned char* header) { return (header[0] & 0x08) != 0; }

  static std::size_t header_size(const unsigned char* header) {
    const unsigned len7 = header[1] & 0x7F;
    return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header[1] & 0x80) ? 4 : 0);
  }

  static std::uint64_t payload_length(const unsigned char* header) {
    const unsigned len7 = header[1] & 0x7F;
    if (len7 < 126) return len7;
    const std::size_t bytes = len7 == 126 ? 2 : 8;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | header[2 + i];
    return length;
  }

 private:
  std::size_t header_size() const { return header_size(header_); }
  std::uint64_t payload_length() const { return payload_length(header_); }

  unsigned char header_[14] = {};
  std::size_t header_len_ = 0;
  std::uint64_t payload_left_ = 0;
  // The payload of the message under way, its frames before the one read.
  std::uint64_t message_ = 0;
  bool in_message_ = false;
};

// The connection under the WebSocket layer: a TCP stream whose reads pass
// through the frame scanner. The socket is read in chunks of up to
// kReadChunk bytes, and the WebSocket layer's small reads are served from
// the chunk: a burst of small messages costs one socket read, not one or
// two each. The bytes the HTTP layer read past the upgrade request are the
// client's first frames: they are the first chunk.
//
// The stream names its io_context's executor by its own type rather than a
// type-erased one: every operation of the WebSocket layer copies it several
// times, and a type-erased copy costs a call of its own each time.
using IoExecutor = asio::io_context::executor_type;
using TcpStream = beast::basic_stream<tcp, IoExecutor>;

class FrameLimitedStream {
 public:
  using executor_type = IoExecutor;
  using next_layer_type = TcpStream;

  FrameLimitedStream(TcpStream::socket_type socket, std::string read_ahead)
      : next_(std::move(socket)), chunk_(std::move(read_ahead)), chunk_end_(chunk_.size()) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          auto executor = asio::get_associated_executor(handler, get_executor());
          if (close_waits()) {
            park(buffers, std::move(handler));
            return;
          }
          if (chunk_at_ < chunk_end_) {
            beast::error_code ec;
            const std::size_t n = serve(buffers, ec);
            asio::post(executor, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
            return;
          }
          // The rest of a long payload goes straight where it is wanted,
          // and never past the payload's end.
          if (scanner_.payload_left() >= kReadChunk) {
            const auto left = static_cast<std::size_t>(
                std::min<std::uint64_t>(scanner_.payload_left(), std::numeric_limits<std::size_t>::max()));
            next_.async_read_some(beast::buffers_prefix(left, buffers),
                                  asio::bind_executor(executor, [this, buffers, handler = std::move(handler)](
                                                                    beast::error_code ec, std::size_t n) mutable {
                                    if (!ec && !scan(buffers, n)) ec = websocket::error::message_too_big;
                                    std::move(handler)(ec, n);
                                  }));
            return;
          }
          if (chunk_.size() < kReadChunk) chunk_.resize(kReadChunk);
          chunk_at_ = 0;
          chunk_end_ = 0;
          next_.async_read_some(
              asio::buffer(chunk_.data(), kReadChunk),
              asio::bind_executor(executor, [this, buffers, handler = std::move(handler)](beast::error_code ec,
                                                                                         std::size_t got) mutable {
                chunk_end_ = ec ? 0 : got;
                if (!ec && close_waits()) {
                  park(buffers, std::move(handler));
                  return;
                }
                std::size_t n = 0;
                if (!ec) n = serve(buffers, ec);
                std::move(handler)(ec, n);
              }));
        },
        handler, buffers);
  }

  // Takes the next frame out of the chunk when it lies there whole, nothing
  // of it was read yet, and it is a whole binary message as a client sends
  // it: final, masked, no reserved bits. Its payload is unmasked into
  // `payload`. Call it only while no read of the WebSocket layer is under
  // way, between two of its messages. Anything else stays for that layer.
  bool take_binary_message(std::string& payload) {
    if (!scanner_.at_boundary()) return false;
    const auto* at = reinterpret_cast<const unsigned char*>(chunk_.data()) + chunk_at_;
    const std::size_t n = chunk_end_ - chunk_at_;
    if (n < 2 || at[0] != 0x82 || (at[1] & 0x80) == 0) return false;
    const std::size_t head = FrameScanner::header_size(at);
    if (n < head) return false;
    const std::uint64_t length = FrameScanner::payload_length(at);
    // A length in more bytes than it needs is the WebSocket layer's to refuse.
    const unsigned len7 = at[1] & 0x7F;
    if ((len7 == 126 && length < 126) || (len7 == 127 && length <= 0xFFFF)) return false;
    if (length > n - head) return false;
    const unsigned char* key = at + head - 4;
    payload.resize(static_cast<std::size_t>(length));
    const unsigned char* in = at + head;
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(in[i] ^ key[i % 4]);
    chunk_at_ += head + payload.size();
    return true;
  }

  // While held, what the WebSocket layer writes is gathered here and goes
  // out with the first write that is not held, in one socket write.
  void hold(bool on) { hold_ = on; }

  // A client's Close waits here, unread by the WebSocket layer, which would
  // answer it and end the connection at once: `on_close` is told, and the
  // Close goes on once let_close_through() is called, when the answers owed
  // to what the client sent before it have been written. abort_parked()
  // fails the read that waits, as a cancel of the socket would.
  void on_close(std::function<void()> told) { on_close_ = std::move(told); }
  void let_close_through() {
    close_let_through_ = true;
    resume_parked(false);
  }
  void abort_parked() { resume_parked(true); }

  // True once the client began a frame or a message over its limit. The
  // WebSocket layer took that for a broken connection and sends nothing
  // more; the connection is closed with close_without_status().
  bool over_limit() const { return over_limit_; }

  // Writes a Close frame without a status code beneath the WebSocket
  // layer.
  asio::awaitable<void> close_without_status() {
    static constexpr unsigned char kClose[] = {0x88, 0x00};
    beast::error_code ignored;
    co_await asio::async_write(next_, asio::buffer(kClose), asio::redirect_error(asio::use_awaitable, ignored));
  }

  // The WebSocket layer tears the connection down right after it wrote its
  // answer to a client's close, and that answer may have been held with the
  // frames queued before it: they go out first, or the client loses them
  // and sees the connection cut instead of closed.
  template <class Handler>
  void async_teardown(beast::role_type role, Handler&& handler) {
    if (held_.empty()) {
      beast::async_teardown(role, next_, std::forward<Handler>(handler));
      return;
    }
    auto executor = asio::get_associated_executor(handler, get_executor());
    auto held = std::make_shared<std::string>(std::move(held_));
    held_.clear();
    asio::async_write(next_, asio::buffer(*held),
                      asio::bind_executor(executor, [this, role, held, handler = std::forward<Handler>(handler)](
                                                        beast::error_code, std::size_t) mutable {
                        beast::async_teardown(role, next_, std::move(handler));
                      }));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          if (!hold_ && held_.empty()) {
            next_.async_write_some(buffers, std::move(handler));
            return;
          }
          auto executor = asio::get_associated_executor(handler, get_executor());
          const std::size_t n = asio::buffer_size(buffers);
          if (hold_) {
            held_.reserve(held_.size() + n);
            for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
              const asio::const_buffer buffer(*it);
              held_.append(static_cast<const char*>(buffer.data()), buffer.size());
            }
            asio::post(executor, [handler = std::move(handler), n]() mutable { std::move(handler)({}, n); });
            return;
          }
          auto held = std::make_shared<std::string>(std::move(held_));
          held_.clear();
          std::vector<asio::const_buffer> all{asio::buffer(*held)};
          for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            all.emplace_back(*it);
          }
          asio::async_write(next_, all,
                            asio::bind_executor(executor, [held, handler = std::move(handler), n](
                                                              beast::error_code ec, std::size_t) mutable {
                              std::move(handler)(ec, ec ? 0 : n);
                            }));
        },
        handler, buffers);
  }

 private:
  static constexpr std::size_t kReadChunk = 16u << 10;
  // The frames taken whole from a chunk are held to the frame limit by
  // being no longer than the chunk.
  static_assert(kReadChunk <= kMaxInboundFrame);

  bool close_waits() const {
    if (close_let_through_ || chunk_at_ >= chunk_end_ || !scanner_.at_frame_boundary()) return false;
    return (static_cast<unsigned char>(chunk_[chunk_at_]) & 0x0F) == 0x8;
  }

  template <class MutableBuffers, class Handler>
  void park(const MutableBuffers& buffers, Handler handler) {
    parked_ = [this, buffers, handler = std::move(handler)](bool abort) mutable {
      beast::error_code ec = abort ? beast::error_code(asio::error::operation_aborted) : beast::error_code();
      std::size_t n = 0;
      if (!ec) n = serve(buffers, ec);
      auto executor = asio::get_associated_executor(handler, get_executor());
      asio::post(executor, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
    };
    if (on_close_) on_close_();
  }

  void resume_parked(bool abort) {
    if (!parked_) return;
    auto parked = std::exchange(parked_, nullptr);
    parked(abort);
  }

  // Copies what the chunk holds into `buffers`, as much as fits, but never
  // past the end of a frame: the WebSocket layer holds nothing of the next
  // frame once it has read a message, so that frame may be taken whole.
  template <class MutableBuffers>
  std::size_t serve(const MutableBuffers& buffers, beast::error_code& ec) {
    const auto* at = reinterpret_cast<const unsigned char*>(chunk_.data()) + chunk_at_;
    const std::size_t part = scanner_.frame_part(at, chunk_end_ - chunk_at_);
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(at, part));
    chunk_at_ += n;
    if (!scan(buffers, n)) ec = websocket::error::message_too_big;
    return n;
  }

  template <class MutableBuffers>
  bool scan(const MutableBuffers& buffers, std::size_t n) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n > 0; ++it) {
      const asio::mutable_buffer buffer(*it);
      const std::size_t take = std::min(n, buffer.size());
      if (!scanner_.scan(static_cast<const unsigned char*>(buffer.data()), take)) {
        over_limit_ = true;
        return false;
      }
      n -= take;
    }
    return true;
  }

  TcpStream next_;
  // Read from the socket: `chunk_end_` bytes, not yet served from
  // `chunk_at_` on.
  std::string chunk_;
  std::size_t chunk_at_ = 0;
  std::size_t chunk_end_ = 0;
  FrameScanner scanner_;
  std::function<void()> on_close_;
  std::move_only_function<void(bool)> parked_;
  bool close_let_through_ = false;
  bool over_limit_ = false;
  bool hold_ = false;
  std::string held_;
};

template <class Handler>
void async_teardown(beast::role_type role, FrameLimitedStream& stream, Handler&& handler) {
  stream.async_teardown(role, std::forward<Handler>(handler));
}

using WsStream = websocket::stream<FrameLimitedStream>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(TcpStream::socket_type socket, std::string read_ahead, std::shared_ptr<WsGatewayState> state,
          std::shared_ptr<WsSessions> sessions)
      : ws_(std::move(socket), std::move(read_ahead)), state_(std::move(state)), sessions_(std::move(sessions)) {}

  // Arguments of awaited calls are named objects passed by reference: GCC 12
  // destroys temporaries of a co_await expression twice.
  asio::awaitable<void> run(http::request<http::empty_body>& request,
                            std::vector<std::pair<std::string, std::string>>& extra) {
    waker_ = co_await common::Waker::for_this_coroutine();
    if (!co_await accept(request, extra)) co_return;
    auto [tx, rx] = common::make_async_channel<Outbound>(kOutboundCapacity);
    own_tx_ = std::move(tx);
    outbound_ = std::move(rx);
    registration_ = sessions_->add([weak = weak_from_this(), executor = ws_.get_executor()] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) {
          beast::error_code ignored;
          beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
          beast::get_lowest_layer(self->ws_).socket().cancel(ignored);
          self->ws_.next_layer().abort_parked();
        }
      });
    });
    ws_.next_layer().on_close([this] { close_arrived(); });
    co_await serve();
    co_await end();
    sessions_->remove(*registration_);
  }

 private:
  asio::awaitable<bool> accept(http::request<http::empty_body>& request,
                               std::vector<std::pair<std::string, std::string>>& extra) {
    ws_.read_message_max(kMaxInboundMessage);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWsBufferBytes);
    ws_.binary(true);
    ws_.set_option(websocket::stream_base::decorator([extra = std::move(extra)](websocket::response_type& res) {
      res.erase(http::field::server);
      for (const auto& [name, value] : extra) res.set(name, value);
    }));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kCloseHandshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    beast::get_lowest_layer(ws_).expires_never();
    // Every frame is flushed at once: latency before throughput.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    beast::error_code ec;
    co_await ws_.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // The loop: one outbound item per pass. An inbound message is taken once
  // the items that were waiting when it arrived have been written, so the
  // frames queued before a client's PING or CANCEL go out first, and yet a
  // stream that keeps the queue full cannot keep them unanswered. Publishes
  // mostly bypass the loop (publish_in_place), answered in their own list.
  asio::awaitable<void> serve() {
    start_read();
    for (;;) {
      if (closing_ && owed_ == 0 && answers_.empty() && publishing_.empty()) {
        closing_ = false;
        ws_.next_layer().let_close_through();
      }
      if (read_done_ && owed_ == 0) {
        read_done_ = false;
        switch (co_await handle_inbound()) {
          case Next::End:
            co_return;
          case Next::Sweep:
            sweep();
            break;
          case Next::NoSweep:
            break;
        }
        start_read();
        continue;
      }
      if (auto next = take()) {
        if (!co_await write_queued(*next)) co_return;
        sweep();
        continue;
      }
      owed_ = 0;
      if (read_done_) continue;
      if (outbound_.arm(*waker_) && !read_done_) co_await waker_->wait();
    }
  }

  // One inbound message is read ahead, however many items wait.
  void start_read() {
    read_pending_ = true;
    buffer_.clear();
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->read_pending_ = false;
      self->read_ec_ = ec;
      self->inbound_binary_ = !ec && self->ws_.got_binary();
      if (self->inbound_binary_) {
        const auto data = self->buffer_.cdata();
        self->inbound_ = decode_frame(std::string_view(static_cast<const char*>(data.data()), data.size()));
        if (self->publish_in_place()) {
          if (self->publish_taken_whole()) self->start_read();
          return;
        }
      }
      self->inbound_ready();
    });
  }

  // The client's Close waits beneath the WebSocket layer until what was
  // queued before it and the answers to the publishes read before it are
  // written: a client that publishes and closes gets every TRAILER first.
  void close_arrived() {
    closing_ = true;
    owed_ = outbound_.size();
    waker_->wake();
  }

  void inbound_ready() {
    read_done_ = true;
    owed_ = outbound_.size();
    waker_->wake();
  }

  // After a Publish queued in place, the frames that follow it in what was
  // read are taken as they lie there, as long as they are Publishes the
  // same way; false when one that is not was taken, which the loop then
  // handles as the message read ahead.
  bool publish_taken_whole() {
    while (ws_.next_layer().take_binary_message(taken_)) {
      inbound_ = decode_frame(taken_);
      if (!publish_in_place()) {
        inbound_ready();
        return false;
      }
    }
    return true;
  }

  // A Publish is queued straight from the read that brought it, and the
  // next read begins: a burst of publishes costs the loop no wake-up per
  // message, and none waits for the loop's writes. Only so many publishes
  // may be unanswered or their answers unwritten, though: past that, and
  // for anything else, the message goes through the loop, so a client
  // whose answers stand still is read no further.
  bool publish_in_place() {
    if (ended_ || publishing_.size() + answers_.size() >= kPublishesInPlace || !inbound_) return false;
    auto* request = std::get_if<frame::Request>(&*inbound_);
    if (!request) return false;
    auto* publish = std::get_if<Publish>(&request->header);
    if (!publish || streams_.contains(request->stream_id) || publishing_.contains(request->stream_id)) return false;
    if (auto refusal = queue_publish(request->stream_id, *publish, request->body)) {
      // After what was queued before it, as the loop's own refusals go;
      // with the queue full, in the session's own list.
      frame::Trailer trailer{request->stream_id, refusal->code, std::move(refusal->message)};
      if (!own_tx_.try_send(Outbound::frame(trailer))) {
        answers_.push_back(std::move(trailer));
        if (answers_.size() == 1) waker_->wake();
      }
    }
    return true;
  }

  enum class Next { End, Sweep, NoSweep };

  asio::awaitable<Next> handle_inbound() {
    if (read_ec_) {
      if (read_ec_ != websocket::error::closed && read_ec_ != asio::error::operation_aborted) {
        KORVANE_WARN(kTarget, "websocket recv error: {}", read_ec_.message());
      }
      co_return Next::End;
    }
    if (!inbound_binary_) co_return Next::Sweep;
    auto& frame = inbound_;
    if (!frame) {
      Frame refusal = frame::Trailer{0, status_code::kInvalidArgument, frame.error().to_string()};
      const bool sent = co_await reply(refusal);
      co_return sent ? Next::NoSweep : Next::End;
    }
    if (auto* request = std::get_if<frame::Request>(&*frame)) co_return co_await open_stream(*request);
    if (std::holds_alternative<frame::Data>(*frame) || std::holds_alternative<frame::Trailer>(*frame)) {
      Frame refusal = frame::Trailer{stream_id_of(*frame), status_code::kInvalidArgument,
                                     "client must not send DATA/TRAILER"};
      const bool sent = co_await reply(refusal);
      co_return sent ? Next::Sweep : Next::End;
    }
    if (auto* cancel = std::get_if<frame::Cancel>(&*frame)) {
      if (auto found = streams_.find(cancel->stream_id); found != streams_.end()) {
        (void)found->second.try_send(StreamCmd::Cancel);
      }
      co_return Next::Sweep;
    }
    if (auto* ping = std::get_if<frame::Ping>(&*frame)) {
      Frame pong = frame::Pong{ping->stream_id};
      const bool sent = co_await reply(pong);
      co_return sent ? Next::Sweep : Next::End;
    }
    co_return Next::Sweep;
  }

  asio::awaitable<Next> open_stream(frame::Request& request) {
    if (streams_.contains(request.stream_id) || publishing_.contains(request.stream_id)) {
      Frame refusal = frame::Trailer{request.stream_id, status_code::kInvalidArgument,
                                     fmt::format("stream_id {} already in use", request.stream_id)};
      const bool sent = co_await reply(refusal);
      co_return sent ? Next::NoSweep : Next::End;
    }
    if (auto* publish = std::get_if<Publish>(&request.header)) {
      co_return co_await start_publish(request.stream_id, *publish, request.body);
    }
    auto [cmd_tx, cmd_rx] = common::make_async_channel<StreamCmd>(kCommandCapacity);
    streams_.emplace(request.stream_id, std::move(cmd_tx));
    // On the session's own thread: a stream's frames reach the session
    // without waking another thread.
    asio::co_spawn(ws_.get_executor(),
                   run_rpc(request.stream_id, *registration_, std::move(request.header), std::move(request.body),
                           state_, own_tx_, std::move(cmd_rx)),
                   asio::detached);
    co_return Next::Sweep;
  }

  // A Publish needs no task of its own, which would cost the session a
  // channel, a coroutine and several turns per message: the session queues
  // the message and, once the publisher took it, writes the TRAILER itself.
  // A CANCEL changes nothing for a publish, so it has nothing to listen to.
  // The stream id stays in use until the answer. The answers wait in a list
  // of the session's own rather than the outbound queue, which a stream may
  // keep full: as many wait as publishes were read, and once there are
  // kPublishesInPlace of them the session reads no more while its writes
  // stand still.
  asio::awaitable<Next> start_publish(std::uint32_t id, Publish& header, std::string& body) {
    auto refusal = queue_publish(id, header, body);
    if (!refusal) co_return Next::Sweep;
    Frame trailer = frame::Trailer{id, refusal->code, std::move(refusal->message)};
    const bool sent = co_await reply(trailer);
    co_return sent ? Next::Sweep : Next::End;
  }

  std::optional<RpcStatus> queue_publish(std::uint32_t id, Publish& header, std::string& body) {
    auto done = [weak = weak_from_this(), id](RpcResult<> result) {
      if (auto self = weak.lock()) self->publish_done(id, std::move(result));
    };
    auto refusal = state_->message.queue_publish(header.topic, body, ws_.get_executor(), std::move(done));
    if (!refusal) publishing_.insert(id);
    return refusal;
  }

  void publish_done(std::uint32_t id, RpcResult<> result) {
    publishing_.erase(id);
    frame::Trailer trailer{id, status_code::kOk, {}};
    if (!result) {
      trailer.status = result.error().code;
      trailer.message = std::move(result.error().message);
    }
    if (ended_) return;
    answers_.push_back(std::move(trailer));
    // The answers of one batch arrive together: one wake for all of them.
    if (answers_.size() == 1) waker_->wake();
  }

  // The session's own answers go through its queue when there is room. The
  // session is that queue's only reader, so it never waits on it: with the
  // queue full the answer is written straight away instead.
  asio::awaitable<bool> reply(Frame& frame) {
    auto queued = own_tx_.try_send(Outbound::frame(std::move(frame)));
    if (queued) co_return true;
    if (queued.error().reason == common::SendFailure::Disconnected) co_return false;
    co_return co_await write(queued.error().value);
  }

  // What to write next: the publish answers first, as the smallest and
  // the oldest news, then the outbound queue. `queued` tells an item taken
  // from the queue.
  struct ToWrite {
    Outbound item;
    bool queued;
  };

  std::optional<ToWrite> take() {
    if (!answers_.empty()) {
      ToWrite next{Outbound::frame(std::move(answers_.front())), false};
      answers_.pop_front();
      return next;
    }
    if (auto item = outbound_.try_recv()) return ToWrite{std::move(*item), true};
    return std::nullopt;
  }

  // Writes `first` and the small items waiting behind it, each one message,
  // gathered into one socket write: a Call's DATA and TRAILER reach the
  // client together. Only what waits already is gathered; nothing waits
  // for more. The gathering stops where the message read ahead is owed.
  asio::awaitable<bool> write_queued(ToWrite& first) {
    std::size_t gathered = 0;
    ToWrite* next = &first;
    std::optional<ToWrite> later;
    for (;;) {
      if (next->queued && owed_ > 0) --owed_;
      auto bytes = encode(next->item);
      if (!bytes) co_return false;
      gathered += bytes->size();
      const bool more = gathered <= kGatherBytes && !(read_done_ && owed_ == 0) &&
                        (!answers_.empty() || outbound_.size() > 0);
      ws_.next_layer().hold(more);
      const bool sent = co_await send(*bytes);
      ws_.next_layer().hold(false);
      if (!sent) co_return false;
      if (!more) co_return true;
      // The session is the only reader of both: what it counted is there.
      later = take();
      next = &*later;
    }
  }

  asio::awaitable<bool> write(Outbound& item) {
    auto bytes = encode(item);
    if (!bytes) co_return false;
    co_return co_await send(*bytes);
  }

  static std::optional<std::string> encode(Outbound& item) {
    if (auto* frame = std::get_if<Frame>(&item.item)) {
      auto encoded = encode_frame(*frame);
      if (!encoded) return std::nullopt;
      return std::move(*encoded);
    }
    return std::move(std::get<std::string>(item.item));
  }

  asio::awaitable<bool> send(const std::string& bytes) {
    beast::error_code ec;
    co_await ws_.async_write(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  void sweep() {
    if (streams_.empty()) return;
    std::erase_if(streams_, [](const auto& entry) { return entry.second.closed(); });
  }

  asio::awaitable<void> end() {
    streams_.clear();
    ended_ = true;
    answers_.clear();
    beast::error_code ec;
    const websocket::close_reason no_status;
    if (ws_.next_layer().over_limit()) {
      co_await ws_.next_layer().close_without_status();
    } else if (ws_.is_open()) {
      co_await ws_.async_close(no_status, asio::redirect_error(asio::use_awaitable, ec));
    }
    outbound_ = OutboundReceiver();
    own_tx_ = OutboundSender();
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.cancel(ec);
    ws_.next_layer().abort_parked();
    // The background read holds the stream; it ends now that the socket is shut.
    while (read_pending_) {
      co_await waker_->wait();
    }
    socket.close(ec);
  }

  WsStream ws_;
  std::shared_ptr<WsGatewayState> state_;
  std::shared_ptr<WsSessions> sessions_;
  std::optional<std::uint64_t> registration_;
  std::shared_ptr<common::Waker> waker_;
  OutboundSender own_tx_;
  OutboundReceiver outbound_;
  std::unordered_map<std::uint32_t, CommandSender> streams_;
  // Publish streams waiting for their publisher's answer, and the answers
  // not yet written.
  std::unordered_set<std::uint32_t> publishing_;
  std::deque<frame::Trailer> answers_;
  bool ended_ = false;
  // A Close from the client waits for the answers owed before it.
  bool closing_ = false;
  beast::flat_buffer buffer_;
  // The message read ahead, decoded when it is binary.
  ws_rpc::FrameResult<Frame> inbound_ = Frame{};
  bool inbound_binary_ = false;
  // The payload of a message taken whole from what was read.
  std::string taken_;
  bool read_pending_ = false;
  bool read_done_ = false;
  beast::error_code read_ec_;
  // Items still to be written before the message read ahead is handled.
  std::size_t owed_ = 0;
};

http::request<http::empty_body> to_beast_request(const HttpRequest& request) {
  http::request<http::empty_body> out;
  out.method(http::verb::get);
  out.target(request.query.empty() ? request.path : request.path + "?" + request.query);
  out.version(request.version);
  for (const auto& [name, value] : request.headers) out.insert(name, value);
  return out;
}

}  // namespace

std::optional<HttpResponse> ws_upgrade_refusal(const HttpRequest& request, const CorsPolicy& cors,
                                               const std::vector<std::string>& own_origins) {
  if (request.method != "GET") return refuse(405, "Request method must be `GET`");
  const auto connection = request.header("Connection");
  if (!connection || !contains_upgrade(*connection)) return refuse(400, "Connection header did not include 'upgrade'");
  const auto upgrade = request.header("Upgrade");
  if (!upgrade || !iequals(*upgrade, "websocket")) return refuse(400, "`Upgrade` header did not include 'websocket'");
  if (!request.header("Sec-WebSocket-Key")) return refuse(400, "`Sec-WebSocket-Key` header missing");
  const auto version = request.header("Sec-WebSocket-Version");
  if (!version || *version != "13") return refuse(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (const auto origin = request.header("Origin"); origin && cors.restricts_origins()) {
    const bool own = std::find(own_origins.begin(), own_origins.end(), *origin) != own_origins.end();
    if (!cors.allows_origin(*origin) && !own) {
      return refuse(403, fmt::format("WebSocket origin {} is not allowed", *origin));
    }
  }
  if (request.version < 11) {
    return refuse(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

std::uint64_t WsSessions::add(std::function<void()> close) {
  std::lock_guard lock(mutex_);
  open_.emplace(++next_, std::move(close));
  return next_;
}

void WsSessions::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  open_.erase(id);
}

void WsSessions::close_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, close] : open_) close();
}

void start_ws_session(tcp::socket socket, std::string read_ahead, const HttpRequest& request, const CorsPolicy& cors,
                      std::shared_ptr<WsGatewayState> state, std::shared_ptr<WsSessions> sessions) {
  std::vector<std::pair<std::string, std::string>> extra;
  const auto origin = request.header("Origin");
  if (auto allowed = cors.allow_origin(origin)) extra.emplace_back("Access-Control-Allow-Origin", std::move(*allowed));
  extra.emplace_back("Vary", std::string(CorsPolicy::kVary));
  auto executor = socket.get_executor();
  const auto* context_executor = executor.target<IoExecutor>();
  if (!context_executor) {
    KORVANE_WARN(kTarget, "websocket session dropped: its socket does not run on an io_context");
    return;
  }
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return;
  const auto handle = socket.release(ec);
  if (ec) return;
  TcpStream::socket_type own(*context_executor);
  if (own.assign(protocol, handle, ec); ec) {
    ::close(handle);
    return;
  }
  auto session =
      std::make_shared<Session>(std::move(own), std::move(read_ahead), std::move(state), std::move(sessions));
  asio::co_spawn(executor,
                 [session, request = to_beast_request(request), extra = std::move(extra)]() mutable {
                   return session->run(request, extra);
                 },
                 asio::detached);
}

}  // namespace korvane::ws_gateway
