// The connection beneath the WebSocket layer of a /ws session.
//
// FrameScanner follows the frame headers a client sends and holds every
// frame to kMaxInboundFrame and every message to kMaxInboundMessage, judged
// by the headers before any payload past a limit is read.
//
// FrameLimitedStream is the TCP stream that the WebSocket layer reads and
// writes through: its reads pass the scanner and are served from chunks
// read ahead, out of which the session may also take whole binary messages
// itself; it holds a client's Close back until the session lets it
// through; and it carries the session's own writes of whole frames beside
// the WebSocket layer's, one write at a time, so that neither cuts into
// the other. The header includes Beast: only the session's source and
// tests include it.
#pragma once

#include <utility>
// Boost 1.74's Asio needs <utility> before its own headers.
#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace korvane::ws_gateway {

// Limits of every gateway connection.
inline constexpr std::size_t kMaxInboundMessage = 64u << 20;
inline constexpr std::size_t kMaxInboundFrame = 16u << 20;

namespace frame_stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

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
    payload.resize(static_cast<std::size_t>(length));
    unmask(at + head, at + head - 4, payload.data(), payload.size());
    chunk_at_ += head + payload.size();
    return true;
  }

  // Eight bytes at a time: the key repeats every four, and the payload
  // starts on a key boundary.
  static void unmask(const unsigned char* in, const unsigned char* key, char* out, std::size_t n) {
    std::uint64_t key8 = 0;
    for (std::size_t i = 0; i < sizeof key8; ++i) reinterpret_cast<unsigned char*>(&key8)[i] = key[i % 4];
    std::size_t i = 0;
    for (; i + sizeof key8 <= n; i += sizeof key8) {
      std::uint64_t word = 0;
      std::memcpy(&word, in + i, sizeof word);
      word ^= key8;
      std::memcpy(out + i, &word, sizeof word);
    }
    for (; i < n; ++i) out[i] = static_cast<char>(in[i] ^ key[i % 4]);
  }

  // Writes `buffers`, whole WebSocket frames the session framed itself,
  // after the writes under way or waiting, and before any that come later,
  // the WebSocket layer's included. The buffers must stay valid until
  // `handler` runs.
  template <class ConstBuffers, class Handler>
  auto async_write_frames(const ConstBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) { write_in_turn(buffers, std::move(handler)); }, handler,
        buffers);
  }

  // As async_write_frames, for a gathered list of many buffers, which the
  // socket is handed kGatherIov at a time. Asio's own composed write hands
  // it 16 a call, and on a no-delay socket every call leaves as a segment of
  // its own that wakes the reader: a burst of small frames cost the client
  // a wake-up per eight of them. The list is read as the write goes, not
  // copied: it too must stay as it is until `handler` runs.
  template <class Handler>
  auto async_write_gathered(const std::vector<asio::const_buffer>& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto handler, const std::vector<asio::const_buffer>& buffers) {
          write_in_turn_gathered(buffers, std::move(handler));
        },
        handler, buffers);
  }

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
    co_await async_write_frames(asio::buffer(kClose), asio::redirect_error(asio::use_awaitable, ignored));
  }

  // The WebSocket layer tears the connection down right after it wrote its
  // answer to a client's close; the writes queued before that answer have
  // gone out by then.
  template <class Handler>
  void async_teardown(beast::role_type role, Handler&& handler) {
    beast::async_teardown(role, next_, std::forward<Handler>(handler));
  }

  // The WebSocket layer's writes: each is written whole, so that one of
  // the session's own cannot fall between two parts of it.
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) { write_in_turn(buffers, std::move(handler)); }, handler,
        buffers);
  }

 private:
  static constexpr std::size_t kReadChunk = 128u << 10;
  // What one write call of a gathered write hands the socket: as many
  // buffers as Asio passes to one sendmsg.
  static constexpr std::size_t kGatherIov = 64;
  // The frames taken whole from a chunk are held to the frame limit by
  // being no longer than the chunk.
  static_assert(kReadChunk <= kMaxInboundFrame);

  // One write to the socket at a time, in the order they were asked for.
  template <class ConstBuffers, class Handler>
  void write_in_turn(const ConstBuffers& buffers, Handler handler) {
    in_turn([this, buffers, handler = std::move(handler)]() mutable {
      asio::async_write(next_, buffers, then_next_write(std::move(handler)));
    });
  }

  template <class Handler>
  void write_in_turn_gathered(const std::vector<asio::const_buffer>& buffers, Handler handler) {
    in_turn([this, &buffers, handler = std::move(handler)]() mutable {
      write_gathered_part(std::make_unique<GatheredWrite>(buffers), then_next_write(std::move(handler)));
    });
  }

  // Starts the write now, or once the writes asked for before it are done.
  template <class Start>
  void in_turn(Start start) {
    if (writing_) {
      waiting_writes_.emplace_back(std::move(start));
      return;
    }
    writing_ = true;
    start();
  }

  // The handler of a write, on its own executor, after the next write has begun.
  template <class Handler>
  auto then_next_write(Handler handler) {
    auto executor = asio::get_associated_executor(handler, get_executor());
    return asio::bind_executor(executor, [this, handler = std::move(handler)](beast::error_code ec,
                                                                              std::size_t n) mutable {
      next_write();
      std::move(handler)(ec, n);
    });
  }

  // Where a gathered write stands: the buffers not yet written, at most
  // kGatherIov of them handed to the socket at a time.
  struct GatheredWrite {
    explicit GatheredWrite(const std::vector<asio::const_buffer>& all) : buffers(all) {}
    const std::vector<asio::const_buffer>& buffers;
    std::size_t next = 0;      // the first buffer not wholly written
    std::size_t offset = 0;    // what of it was written
    std::size_t written = 0;
    std::array<asio::const_buffer, kGatherIov> part;
    std::size_t part_size = 0;

    bool prepare() {
      part_size = 0;
      for (std::size_t i = next; i < buffers.size() && part_size < kGatherIov; ++i) {
        part[part_size++] = i == next ? buffers[i] + offset : buffers[i];
      }
      return part_size > 0;
    }

    void consume(std::size_t n) {
      written += n;
      while (n > 0 && next < buffers.size()) {
        const std::size_t left = buffers[next].size() - offset;
        if (n < left) {
          offset += n;
          return;
        }
        n -= left;
        offset = 0;
        ++next;
      }
      while (next < buffers.size() && buffers[next].size() == 0) ++next;
    }
  };

  template <class Handler>
  void write_gathered_part(std::unique_ptr<GatheredWrite> op, Handler handler) {
    if (!op->prepare()) {
      const std::size_t written = op->written;
      std::move(handler)(beast::error_code{}, written);
      return;
    }
    GatheredWrite& state = *op;
    next_.async_write_some(std::span<const asio::const_buffer>(state.part.data(), state.part_size),
                           [this, op = std::move(op), handler = std::move(handler)](beast::error_code ec,
                                                                                   std::size_t n) mutable {
                             op->consume(n);
                             if (ec) {
                               const std::size_t written = op->written;
                               std::move(handler)(ec, written);
                               return;
                             }
                             write_gathered_part(std::move(op), std::move(handler));
                           });
  }

  void next_write() {
    if (waiting_writes_.empty()) {
      writing_ = false;
      return;
    }
    auto start = std::move(waiting_writes_.front());
    waiting_writes_.pop_front();
    start();
  }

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
  // A write to the socket is under way; those asked for meanwhile wait.
  bool writing_ = false;
  std::deque<std::move_only_function<void()>> waiting_writes_;
};


// The WebSocket layer ends the connection through this, found by ADL.
template <class Handler>
void async_teardown(beast::role_type role, FrameLimitedStream& stream, Handler&& handler) {
  stream.async_teardown(role, std::forward<Handler>(handler));
}

}  // namespace frame_stream

using frame_stream::FrameLimitedStream;
using frame_stream::FrameScanner;
using frame_stream::IoExecutor;
using frame_stream::TcpStream;

}  // namespace korvane::ws_gateway
