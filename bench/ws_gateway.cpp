// The WebSocket RPC gateway against the same traffic over ZeroMQ directly,
// in one run, on one broker with its default aliases: the clients of both
// sides reach it over loopback TCP, and the gateway inside it reaches the
// service bus over the in-process alias, as in a broker run with defaults.
//
//   ws_gateway [messages=50000] [calls=2000] [rounds=5]
//
// - publish throughput: messages per second reaching a ZeroMQ subscriber,
//   sent by a bus publisher, or as Publish streams through the gateway,
//   each acknowledged by its TRAILER: a window of 64 sent together and
//   waited for as a whole, and then ("window kept full") a client that
//   keeps 32 to 64 in flight, sending 32 more each time the older 32 are
//   answered, each 32 in one write;
// - subscribe delivery: 1 KiB messages per second reaching a ZeroMQ
//   subscriber, or a Subscribe stream through the gateway;
// - Call round trip: 64-byte calls to an echo worker, by a service client,
//   or as Call streams through the gateway.
// The two sides alternate round by round; each figure is the median of the
// rounds' ratios. The WebSocket client is Beast's, written for this program.
//
// - Calls beside stuck streams: the gateway Calls again, undisturbed and
//   then beside another client that holds 8 connections of 100 Subscribe
//   streams each on a flooded topic and never reads them (the flood runs in
//   both); the median of the rounds' ratios of the Call medians, which
//   should stay at most 1.2.
#include <utility>
// Boost 1.74's Asio needs <utility> before its own headers.
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "bench_support.hpp"
#include "broker/handle/broker.hpp"
#include "broker/parse_config/cli.hpp"
#include "ws_rpc/frame.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = korvane::ws_rpc;
using korvane::bench::Clock;
using korvane::bench::die;
using korvane::bench::positional;

constexpr std::size_t kMessageSize = 1024;
constexpr int kPublishWindow = 64;
const std::string kCallBody(64, 'x');

// A blocking WebSocket client of the gateway, one stream at a time or a
// window of them.
class GatewayClient {
 public:
  explicit GatewayClient(const korvane::broker::handle::SocketAddress& api) : socket_(io_) {
    asio::ip::tcp::resolver resolver(io_);
    const auto port = std::to_string(api.port());
    asio::connect(socket_.next_layer(), resolver.resolve("127.0.0.1", port));
    socket_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    socket_.handshake("127.0.0.1:" + port, "/ws");
    socket_.binary(true);
    socket_.auto_fragment(false);
  }

  void send(const ws::Frame& frame) {
    auto bytes = ws::encode_frame(frame);
    if (!bytes) die("encode: " + bytes.error().to_string());
    socket_.write(asio::buffer(*bytes));
  }

  ws::Frame receive() {
    buffer_.clear();
    socket_.read(buffer_);
    const auto data = buffer_.cdata();
    auto frame = ws::decode_frame(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (!frame) die("decode: " + frame.error().to_string());
    return std::move(*frame);
  }

  // One Call; dies unless it is answered with DATA and TRAILER 0.
  void call(const std::string& service, const std::string& body) {
    const std::uint32_t id = next_id();
    send(ws::frame::Request{id, ws::Call{service, 0, {}}, body});
    bool data = false;
    for (;;) {
      auto frame = receive();
      if (auto* trailer = std::get_if<ws::frame::Trailer>(&frame)) {
        if (trailer->status != 0 || !data) die("call failed: " + trailer->message);
        return;
      }
      data = true;
    }
  }

  // `kPublishWindow` Publish streams, sent together and answered before
  // the call returns.
  void publish_window(const std::string& topic, const std::string& body) {
    for (int i = 0; i < kPublishWindow; ++i) send(ws::frame::Request{next_id(), ws::Publish{topic}, body});
    await_publishes(kPublishWindow);
  }

  // The first call sends two halves of `kPublishWindow`; every call then
  // sends another half and waits for the oldest half's answers.
  void publish_window_kept_full(const std::string& topic, const std::string& body) {
    constexpr int kHalf = kPublishWindow / 2;
    if (!window_open_) send_publishes(topic, body, kHalf);
    window_open_ = true;
    send_publishes(topic, body, kHalf);
    await_publishes(kHalf);
  }

  void await_publishes(int count) {
    for (int i = 0; i < count; ++i) {
      auto frame = receive();
      auto* trailer = std::get_if<ws::frame::Trailer>(&frame);
      if (!trailer || trailer->status != 0) die("publish failed");
    }
  }

  // `count` REQUESTs in one write, each a masked binary message of one
  // frame, as a client's must be.
  void send_publishes(const std::string& topic, const std::string& body, int count) {
    window_.clear();
    for (int i = 0; i < count; ++i) {
      auto bytes = ws::encode_frame(ws::frame::Request{next_id(), ws::Publish{topic}, body});
      if (!bytes) die("encode: " + bytes.error().to_string());
      append_client_frame(*bytes);
    }
    asio::write(socket_.next_layer(), asio::buffer(window_));
  }

  void append_client_frame(std::string_view payload) {
    window_.push_back(static_cast<char>(0x82));
    if (payload.size() < 126) {
      window_.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() <= 0xffff) {
      window_.push_back(static_cast<char>(0x80 | 126));
      for (int shift = 8; shift >= 0; shift -= 8) window_.push_back(static_cast<char>(payload.size() >> shift));
    } else {
      window_.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) window_.push_back(static_cast<char>(payload.size() >> shift));
    }
    constexpr std::array<unsigned char, 4> kMask{0x5a, 0x1c, 0x33, 0x69};
    window_.append(reinterpret_cast<const char*>(kMask.data()), kMask.size());
    const std::size_t start = window_.size();
    window_.append(payload);
    // Eight bytes at a time: the key repeats every four, and the payload
    // starts on a key boundary.
    std::uint64_t key8 = 0;
    for (std::size_t i = 0; i < sizeof key8; ++i) reinterpret_cast<unsigned char*>(&key8)[i] = kMask[i % 4];
    char* out = window_.data() + start;
    std::size_t i = 0;
    for (; i + sizeof key8 <= payload.size(); i += sizeof key8) {
      std::uint64_t word = 0;
      std::memcpy(&word, out + i, sizeof word);
      word ^= key8;
      std::memcpy(out + i, &word, sizeof word);
    }
    for (; i < payload.size(); ++i) out[i] = static_cast<char>(out[i] ^ kMask[i % 4]);
  }

  std::uint32_t next_id() { return id_ += 2; }

 private:
  asio::io_context io_;
  beast::websocket::stream<asio::ip::tcp::socket> socket_;
  beast::flat_buffer buffer_;
  std::string window_;
  bool window_open_ = false;
  std::uint32_t id_ = 1;
};

// A client that opens `connections` sockets with `streams` Subscribe streams
// each on one topic and never reads what they send.
class StuckClient {
 public:
  StuckClient(const korvane::broker::handle::SocketAddress& api, const std::string& topic, int connections,
              int streams) {
    asio::ip::tcp::resolver resolver(io_);
    const auto port = std::to_string(api.port());
    for (int c = 0; c < connections; ++c) {
      auto& socket = sockets_.emplace_back(std::make_unique<beast::websocket::stream<asio::ip::tcp::socket>>(io_));
      asio::connect(socket->next_layer(), resolver.resolve("127.0.0.1", port));
      socket->handshake("127.0.0.1:" + port, "/ws");
      socket->binary(true);
      for (int i = 0; i < streams; ++i) {
        auto bytes = ws::encode_frame(
            ws::frame::Request{static_cast<std::uint32_t>(1 + 2 * i), ws::Subscribe{topic, kStuckDepth}, {}});
        if (!bytes) die("encode: " + bytes.error().to_string());
        socket->write(asio::buffer(*bytes));
      }
    }
  }
  // Closed without the closing handshake: it would have to read.
  ~StuckClient() {
    for (auto& socket : sockets_) {
      boost::system::error_code ignored;
      socket->next_layer().close(ignored);
    }
  }

 private:
  static constexpr std::int32_t kStuckDepth = 16;
  asio::io_context io_;
  std::vector<std::unique_ptr<beast::websocket::stream<asio::ip::tcp::socket>>> sockets_;
};

// 1 KiB messages on `topic` from a bus publisher, without pause, while it lives.
class Flood {
 public:
  Flood(const std::string& xsub, const std::string& topic) {
    auto publisher =
        korvane::message_bus::Publisher::with_zmq_hwm(std::make_shared<zmq::context_t>(), xsub, 1000, 1000);
    if (!publisher) die("publisher: " + publisher.error().to_string());
    thread_ = std::thread([this, topic, publisher = std::move(*publisher)]() mutable {
      const std::string payload(kMessageSize, 'x');
      while (!stop_.load(std::memory_order_relaxed)) (void)publisher.publish(topic, payload);
    });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

zmq::socket_t subscriber(zmq::context_t& context, const std::string& xpub) {
  zmq::socket_t sub(context, zmq::socket_type::sub);
  sub.set(zmq::sockopt::linger, 0);
  sub.set(zmq::sockopt::rcvtimeo, 10000);
  sub.set(zmq::sockopt::subscribe, "");
  sub.connect(xpub);
  return sub;
}

// Messages per second from the first to the last of `count` that `receive`
// takes in, while `send` runs in a loop beside it until they are in.
double delivery_rate(std::uint64_t count, const std::function<bool()>& receive, const std::function<void()>& send) {
  std::atomic<bool> done{false};
  double rate = 0;
  std::thread receiver([&] {
    Clock::time_point first;
    for (std::uint64_t n = 0; n < count; ++n) {
      if (!receive()) die("receive: nothing for 10 s");
      if (n == 0) first = Clock::now();
    }
    rate = static_cast<double>(count - 1) / std::chrono::duration<double>(Clock::now() - first).count();
    done = true;
  });
  while (!done.load(std::memory_order_relaxed)) send();
  receiver.join();
  return rate;
}

bool receive_zmq_message(zmq::socket_t& sub) {
  zmq::message_t frame;
  do {
    if (zmq_msg_recv(frame.handle(), sub.handle(), 0) < 0) return false;
  } while (frame.more());
  return true;
}

struct Bench {
  korvane::broker::handle::KorvaneBroker& broker;
  std::uint64_t messages;

  std::string xsub() const { return korvane::bench::loopback(broker.message_xsub()); }
  std::string xpub() const { return korvane::bench::loopback(broker.message_xpub()); }

  // Every subscriber of the program has a context of its own, as the
  // gateway's side's must: one that shared its publisher's context would
  // also share its ZeroMQ I/O thread, which alone lifted the direct figure
  // by a tenth.
  double publish_direct() {
    zmq::context_t context;
    auto sub = subscriber(context, xpub());
    auto publisher =
        korvane::message_bus::Publisher::with_zmq_hwm(std::make_shared<zmq::context_t>(), xsub(), 1000, 1000);
    if (!publisher) die("publisher: " + publisher.error().to_string());
    const std::string payload(kMessageSize, 'x');
    return delivery_rate(
        messages, [&] { return receive_zmq_message(sub); },
        [&] { (void)publisher->publish("/bench/pub", payload); });
  }

  double publish_gateway(bool kept_full) {
    zmq::context_t context;
    auto sub = subscriber(context, xpub());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    GatewayClient client(broker.api_address());
    const std::string payload(kMessageSize, 'x');
    return delivery_rate(
        messages, [&] { return receive_zmq_message(sub); },
        [&] {
          if (kept_full) {
            client.publish_window_kept_full("/bench/pub", payload);
          } else {
            client.publish_window("/bench/pub", payload);
          }
        });
  }

  double subscribe_direct() {
    zmq::context_t context;
    auto sub = subscriber(context, xpub());
    return blast_while(messages, [&] { return receive_zmq_message(sub); });
  }

  double subscribe_gateway() {
    GatewayClient client(broker.api_address());
    client.send(ws::frame::Request{1, ws::Subscribe{"/bench/sub", 1 << 16}, {}});
    return blast_while(messages, [&] {
      auto frame = client.receive();
      return std::holds_alternative<ws::frame::Data>(frame);
    });
  }

  // A bus publisher, on a context of its own, sending 1 KiB messages
  // without pause.
  double blast_while(std::uint64_t count, const std::function<bool()>& receive) {
    auto publisher =
        korvane::message_bus::Publisher::with_zmq_hwm(std::make_shared<zmq::context_t>(), xsub(), 1000, 1000);
    if (!publisher) die("publisher: " + publisher.error().to_string());
    const std::string payload(kMessageSize, 'x');
    return delivery_rate(count, receive, [&] { (void)publisher->publish("/bench/sub", payload); });
  }
};

void print_pair(const char* name, const char* unit, double direct, double gateway, double ratio) {
  fmt::print("  {:<20} direct {:>10.0f} {}   gateway {:>10.0f} {}   gateway/direct {:.2f}\n", name, direct, unit,
             gateway, unit, ratio);
}

// Runs `direct` and `gateway` alternately `rounds` times; medians of each
// and of the ratios.
void compare(const char* name, const char* unit, int rounds, const std::function<double()>& direct,
             const std::function<double()>& gateway) {
  std::vector<double> d, g, ratios;
  for (int r = 0; r < rounds; ++r) {
    double a = 0, b = 0;
    if (r % 2 == 0) {
      a = direct();
      b = gateway();
    } else {
      b = gateway();
      a = direct();
    }
    d.push_back(a);
    g.push_back(b);
    ratios.push_back(b / a);
  }
  print_pair(name, unit, korvane::bench::median(d), korvane::bench::median(g), korvane::bench::median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
  korvane::bench::die_prefix = "ws_gateway: ";
  const int messages = positional(argc, argv, 1, 50000);
  const int calls = positional(argc, argv, 2, 2000);
  const int rounds = positional(argc, argv, 3, 5);

  std::vector<std::string> args = {"--no-console", "--no-discovery", "--api-listen", "127.0.0.1:0",
                                   "--advertise-host", "127.0.0.1"};
  for (const char* option : {"--message-xsub-bind", "--message-xpub-bind", "--service-frontend-bind",
                             "--service-backend-bind", "--action-frontend-bind", "--action-backend-bind"}) {
    args.insert(args.end(), {option, "tcp://127.0.0.1:*"});
  }
  auto parsed = korvane::broker::parse_config::parse_korvane_config(args);
  if (!parsed) die("config: " + parsed.error().chain());
  auto config = std::get<korvane::broker::parse_config::KorvaneConfig>(std::move(*parsed));
  auto broker = korvane::bench::or_die(korvane::broker::handle::KorvaneBroker::start(std::move(config)), "broker");

  Bench bench{broker, static_cast<std::uint64_t>(messages)};
  fmt::print("ws_gateway: {} messages of {} bytes, {} calls of {} bytes, {} rounds\n", messages, kMessageSize, calls,
             kCallBody.size(), rounds);
  compare("publish throughput", "msg/s", rounds, [&] { return bench.publish_direct(); },
          [&] { return bench.publish_gateway(false); });
  compare("  window kept full", "msg/s", rounds, [&] { return bench.publish_direct(); },
          [&] { return bench.publish_gateway(true); });
  compare("subscribe delivery", "msg/s", rounds, [&] { return bench.subscribe_direct(); },
          [&] { return bench.subscribe_gateway(); });

  std::vector<korvane::service_bus::WorkerThread> workers;
  korvane::bench::spawn_echo_workers(workers, 1, broker.service_backend());
  auto client = korvane::bench::shared_client(broker.service_frontend());
  GatewayClient gateway(broker.api_address());
  // The worker's READY reaches the broker in the background.
  while (!client->call("bench", kCallBody, std::nullopt, std::chrono::milliseconds(200))) {
  }
  std::vector<korvane::bench::Caller> direct = {[&] {
    if (!client->call("bench", kCallBody)) die("direct call failed");
  }};
  std::vector<korvane::bench::Caller> through = {[&] { gateway.call("bench", kCallBody); }};
  // One alternating run per round, so that the ratio is taken round by
  // round like the others.
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    auto results = korvane::bench::run_alternating({&direct, &through}, calls / rounds, 1, r == 0 ? 200 : 0);
    korvane::bench::print_call_row("call direct", results[0]);
    korvane::bench::print_call_row("call gateway", results[1]);
    ratios.push_back(results[1].median_us / results[0].median_us);
  }
  fmt::print("  call median round trip gateway/direct, median of the rounds' ratios {:.2f}\n",
             korvane::bench::median(ratios));

  // Calls beside a client whose streams are stuck on unread sockets.
  std::vector<double> stuck_ratios;
  {
    Flood flood(bench.xsub(), "/bench/flood");
    for (int r = 0; r < rounds; ++r) {
      korvane::bench::CallSamples undisturbed;
      korvane::bench::run_segment(through, calls / rounds, undisturbed);
      korvane::bench::CallSamples disturbed;
      {
        StuckClient stuck(broker.api_address(), "/bench/flood", 8, 100);
        korvane::bench::run_segment(through, calls / rounds, disturbed);
      }
      const auto alone = undisturbed.result();
      const auto beside = disturbed.result();
      korvane::bench::print_call_row("call undisturbed", alone);
      korvane::bench::print_call_row("call beside stuck", beside);
      stuck_ratios.push_back(beside.median_us / alone.median_us);
    }
  }
  fmt::print("  call median beside stuck streams/undisturbed, median of the rounds' ratios {:.2f}\n",
             korvane::bench::median(stuck_ratios));
  (void)broker.stop();
  return 0;
}
