// The gateway's service pool on a ZeroMQ context it shares with a broker:
// calls go over the in-process alias, and stopping the pool ends the calls
// still waiting for a reply without shutting the shared context down.
#include "ws_gateway/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <zmq.hpp>

namespace korvane::ws_gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kFrontend = "inproc://service-pool-test/frontend";

// Runs calls on one I/O thread and keeps what each completed with.
class CallRunner {
 public:
  explicit CallRunner(ServiceGatewayService& service) : service_(service), guard_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CallRunner() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  void start(std::string service_name, std::string body, std::uint32_t timeout_ms) {
    asio::co_spawn(
        io_,
        [this, service_name = std::move(service_name), body = std::move(body),
         timeout_ms]() mutable -> asio::awaitable<void> {
          auto waker = co_await common::Waker::for_this_coroutine();
          std::string request_id;
          const GivenUp never = [] { return false; };
          auto result = co_await service_.call_service(service_name, request_id, body, timeout_ms, 1, *waker, never);
          std::lock_guard lock(mutex_);
          results_.push_back(std::move(result));
          done_.notify_all();
        },
        asio::detached);
  }

  // The results once `count` calls have completed, or nothing after 10 s.
  std::optional<std::vector<RpcResult<std::string>>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (!done_.wait_for(lock, 10s, [&] { return results_.size() >= count; })) return std::nullopt;
    return results_;
  }

 private:
  ServiceGatewayService& service_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<RpcResult<std::string>> results_;
};

// The frontend a broker binds: requests arrive as [client, empty, service,
// request id, body].
struct Frontend {
  explicit Frontend(zmq::context_t& context) : socket(context, zmq::socket_type::router) {
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, 10000);
    socket.bind(kFrontend);
  }
  std::vector<zmq::message_t> receive() {
    std::vector<zmq::message_t> frames;
    for (;;) {
      zmq::message_t frame;
      if (!socket.recv(frame)) return {};
      const bool more = frame.more();
      frames.push_back(std::move(frame));
      if (!more) return frames;
    }
  }
  zmq::socket_t socket;
};

TEST(ServiceGatewayPool, CallsGoInProcessAndAStopEndsWaitingOnesWithoutShuttingTheSharedContext) {
  auto context = std::make_shared<zmq::context_t>();
  Frontend frontend(*context);
  auto service = ServiceGatewayService::create(kFrontend, context);
  ASSERT_TRUE(service.has_value()) << service.error().chain();
  {
    CallRunner runner(**service);
    // Answered over the in-process alias.
    runner.start("/echo", "ping", 5000);
    auto request = frontend.receive();
    ASSERT_EQ(request.size(), 5u);
    EXPECT_EQ(request[2].to_string(), "/echo");
    EXPECT_EQ(request[4].to_string(), "ping");
    request[4] = zmq::message_t(std::string_view("pong"));
    for (std::size_t i = 0; i < request.size(); ++i) {
      frontend.socket.send(request[i], i + 1 < request.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
    auto answered = runner.wait_for(1);
    ASSERT_TRUE(answered.has_value());
    ASSERT_TRUE((*answered)[0].has_value()) << (*answered)[0].error().message;
    EXPECT_EQ(*(*answered)[0], "pong");

    // Two calls without a time-out that nobody answers: the stop ends both.
    runner.start("/silent", "a", 0);
    runner.start("/silent", "b", 0);
    EXPECT_EQ(frontend.receive().size(), 5u);
    EXPECT_EQ(frontend.receive().size(), 5u);
    // The sockets' own signals from the exchange have been seen by now, so a
    // stop that did not wake the calls would leave them waiting for good.
    std::this_thread::sleep_for(200ms);
    (*service)->interrupt();
    auto ended = runner.wait_for(3);
    ASSERT_TRUE(ended.has_value()) << "a call waiting for its reply outlived the stop";
    const RpcStatus stopped = service::bus_status(errors::BusError::zmq(ETERM));
    for (std::size_t i = 1; i < 3; ++i) {
      ASSERT_FALSE((*ended)[i].has_value());
      EXPECT_EQ((*ended)[i].error(), stopped);
    }
    // A later call fails at once and sends nothing.
    runner.start("/echo", "late", 0);
    auto later = runner.wait_for(4);
    ASSERT_TRUE(later.has_value());
    ASSERT_FALSE((*later)[3].has_value());
    EXPECT_EQ((*later)[3].error(), stopped);
  }
  // The shared context still carries traffic for the others on it.
  zmq::socket_t other(*context, zmq::socket_type::dealer);
  other.set(zmq::sockopt::linger, 0);
  other.connect(kFrontend);
  std::array<zmq::const_buffer, 3> frames = {zmq::str_buffer(""), zmq::str_buffer("/other"),
                                             zmq::str_buffer("still here")};
  other.send(frames[0], zmq::send_flags::sndmore);
  other.send(frames[1], zmq::send_flags::sndmore);
  other.send(frames[2], zmq::send_flags::none);
  auto seen = frontend.receive();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].to_string(), "still here");
  service->reset();
}

}  // namespace
}  // namespace korvane::ws_gateway
