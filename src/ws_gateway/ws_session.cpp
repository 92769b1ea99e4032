#include <utility>
// Boost 1.74's Asio needs <utility> before its own headers.
#include "ws_gateway/ws_session.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "common/log.hpp"
#include "ws_gateway/stream_runner.hpp"
#include "ws_gateway/ws_frame_stream.hpp"

namespace korvane::ws_gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view kLogWsSession = "korvane::ws_gateway::ws";
constexpr std::size_t kWsBufferBytes = 128u << 10;
constexpr auto kCloseHandshakeTimeout = std::chrono::seconds(1);
// Items queued together are gathered into one socket write up to this size.
constexpr std::size_t kGatherBytes = 64u << 10;
// The most publishes a session queues from its reads, without its loop,
// while their answers are outstanding or unwritten.
constexpr std::size_t kPublishesInPlace = 256;

using WsStream = websocket::stream<FrameLimitedStream>;

// Appends the header of an unmasked, final binary frame: the length in the
// shortest of its three forms.
void append_frame_header(std::string& out, std::size_t length) {
  out.push_back(static_cast<char>(0x82));
  std::size_t width = 0;
  if (length < 126) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    out.push_back(126);
    width = 2;
  } else {
    out.push_back(127);
    width = 8;
  }
  for (std::size_t i = 0; i < width; ++i) {
    out.push_back(static_cast<char>(std::uint64_t{length} >> (8 * (width - 1 - i))));
  }
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(TcpStream::socket_type socket, std::string read_ahead, std::shared_ptr<WsGatewayState> state,
          std::shared_ptr<WsSessions> sessions)
      : ws_(std::move(socket), std::move(read_ahead)), state_(std::move(state)), sessions_(std::move(sessions)) {}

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
          const bool whole = self->publish_taken_whole();
          // Every publish that lay in what was read is queued.
          self->state_->message.flush_publishes(self->ws_.get_executor());
          if (whole) self->start_read();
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
        KORVANE_WARN(kLogWsSession, "websocket recv error: {}", read_ec_.message());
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

  // Writes `first` and the items waiting behind it, each one binary
  // message, framed here and gathered into one socket write: the frames of
  // a stream, or a Call's DATA and TRAILER, reach the client together, and
  // the bytes of each go to the socket as they are, a bus message's payload
  // straight from the buffer its streams share. Only what waits already is
  // gathered; nothing waits for more. The gathering stops where the message
  // read ahead is owed.
  asio::awaitable<bool> write_queued(ToWrite& first) {
    start_gathering();
    std::size_t bytes = 0;
    std::optional<ToWrite> next = std::move(first);
    for (;;) {
      if (next->queued && owed_ > 0) --owed_;
      auto gathered = gather(next->item);
      if (!gathered) co_return false;
      bytes += *gathered;
      const bool more = bytes <= kGatherBytes && !(read_done_ && owed_ == 0) &&
                        (!answers_.empty() || outbound_.size() > 0);
      if (!more) break;
      // The session is the only reader of both: what it counted is there.
      next = take();
    }
    co_return co_await send_gathered();
  }

  asio::awaitable<bool> write(Outbound& item) {
    start_gathering();
    if (!gather(item)) co_return false;
    co_return co_await send_gathered();
  }

  void start_gathering() {
    gathered_.clear();
    heads_.clear();
    head_ends_.clear();
  }

  // Takes the item into the write: a Frame is encoded here, a bus message
  // framed around its payload; each gets its WebSocket header. The size
  // it adds to the write, or nothing when a Frame does not encode.
  std::optional<std::size_t> gather(Outbound& item) {
    if (auto* frame = std::get_if<Frame>(&item.item)) {
      auto encoded = encode_frame(*frame);
      if (!encoded) return std::nullopt;
      item.item = std::move(*encoded);
    }
    const std::size_t heads_before = heads_.size();
    std::size_t body = 0;
    if (auto* data = std::get_if<BusData>(&item.item)) {
      data_head_.clear();
      // The stream checked that the frame can carry the message.
      (void)append_subscribe_head(data_head_, data->stream_id, *data->message.topic, data->message.payload.size());
      body = data->message.payload.size();
      append_frame_header(heads_, data_head_.size() + body);
      heads_.append(data_head_);
    } else {
      body = std::get<std::string>(item.item).size();
      append_frame_header(heads_, body);
    }
    head_ends_.push_back(heads_.size());
    gathered_.push_back(std::move(item));
    return heads_.size() - heads_before + body;
  }

  // The gathered messages, each behind its headers.
  asio::awaitable<bool> send_gathered() {
    buffers_.clear();
    std::size_t head_at = 0;
    for (std::size_t i = 0; i < gathered_.size(); ++i) {
      buffers_.push_back(asio::buffer(heads_.data() + head_at, head_ends_[i] - head_at));
      head_at = head_ends_[i];
      if (auto* data = std::get_if<BusData>(&gathered_[i].item)) {
        const auto payload = data->message.payload.view();
        buffers_.push_back(asio::buffer(payload.data(), payload.size()));
      } else {
        buffers_.push_back(asio::buffer(std::get<std::string>(gathered_[i].item)));
      }
    }
    beast::error_code ec;
    co_await ws_.next_layer().async_write_gathered(buffers_, asio::redirect_error(asio::use_awaitable, ec));
    // What was written lets go of its payloads now, not at the next write.
    gathered_.clear();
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
  // The messages of one write; their headers, one after the other, with
  // where each one's ends; the buffers of both; the head of a DATA being
  // framed.
  std::vector<Outbound> gathered_;
  std::string heads_;
  std::vector<std::size_t> head_ends_;
  std::vector<asio::const_buffer> buffers_;
  std::string data_head_;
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

void run_ws_session(SessionSocket socket, std::string read_ahead, const HttpRequest& request,
                    std::vector<std::pair<std::string, std::string>> extra, std::shared_ptr<WsGatewayState> state,
                    std::shared_ptr<WsSessions> sessions) {
  auto executor = socket.get_executor();
  auto session =
      std::make_shared<Session>(std::move(socket), std::move(read_ahead), std::move(state), std::move(sessions));
  asio::co_spawn(executor,
                 [session, request = to_beast_request(request), extra = std::move(extra)]() mutable {
                   return session->run(request, extra);
                 },
                 asio::detached);
}

}  // namespace korvane::ws_gateway
