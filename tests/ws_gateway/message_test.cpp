// The gateway's publish bridge against a real message bus: publishes that
// streams on several I/O threads start in one burst are all acknowledged,
// each on its own stream's thread, and reach a bus subscriber whole and in
// the order of their streams; a bridge whose publisher cannot be made
// answers every publish of a burst with the reason.
#include "ws_gateway/message.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/message_bus_fixture.hpp"

namespace korvane::ws_gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Transport;

struct Acked {
  int index;
  RpcResult<> result;
  bool on_own_thread;
};

// One I/O thread whose coroutines publish through the service.
class PublishThread {
 public:
  explicit PublishThread(MessageGatewayService& service) : service_(service), guard_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PublishThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  // Starts one publish for each payload, all from one handler, as the
  // streams of one socket read are.
  void start(std::string topic, std::vector<std::string> payloads, int first_index) {
    asio::post(io_, [this, topic, payloads = std::move(payloads), first_index] {
      for (std::size_t i = 0; i < payloads.size(); ++i) {
        asio::co_spawn(
            io_,
            [this, topic, payload = payloads[i], index = first_index + static_cast<int>(i)]() mutable
            -> asio::awaitable<void> {
              auto result = co_await service_.publish_message(topic, payload);
              const bool own = std::this_thread::get_id() == thread_.get_id();
              std::lock_guard lock(mutex_);
              acked_.push_back(Acked{index, std::move(result), own});
              done_.notify_all();
            },
            asio::detached);
      }
    });
  }

  std::optional<std::vector<Acked>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (!done_.wait_for(lock, 20s, [&] { return acked_.size() >= count; })) return std::nullopt;
    return acked_;
  }

 private:
  MessageGatewayService& service_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Acked> acked_;
};

std::string payload_of(int thread, int index) { return std::string(1024, static_cast<char>('a' + thread)) + std::to_string(index); }

TEST(PublishBridge, BurstsFromSeveralThreadsAreAcknowledgedOnTheirThreadsAndDeliveredInOrder) {
  constexpr int kThreads = 2;
  constexpr int kPerThread = 300;
  test::MessageBusFixture bus;
  auto subscriber = bus.subscriber("/burst");
  MessageGatewayService service(MessageEndpoints{bus.xpub(Transport::Tcp), bus.xsub(Transport::Tcp), nullptr});

  // The slow joiner: one publish after another until the subscription
  // carries them.
  {
    PublishThread probe(service);
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 200) << "the subscription never carried a publish";
      probe.start("/burst/probe", {"probe"}, attempt);
      ASSERT_TRUE(probe.wait_for(static_cast<std::size_t>(attempt + 1)));
      if (subscriber.receive(50ms)) break;
    }
    while (subscriber.receive(200ms)) {
    }
  }

  std::vector<std::unique_ptr<PublishThread>> threads;
  for (int t = 0; t < kThreads; ++t) threads.push_back(std::make_unique<PublishThread>(service));
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> payloads;
    for (int i = 0; i < kPerThread; ++i) payloads.push_back(payload_of(t, i));
    threads[t]->start("/burst/" + std::to_string(t), std::move(payloads), 0);
  }
  for (int t = 0; t < kThreads; ++t) {
    auto acked = threads[t]->wait_for(kPerThread);
    ASSERT_TRUE(acked) << "thread " << t;
    for (const auto& ack : *acked) {
      EXPECT_TRUE(ack.result) << "thread " << t << " publish " << ack.index << ": " << ack.result.error().message;
      EXPECT_TRUE(ack.on_own_thread) << "thread " << t << " publish " << ack.index;
    }
  }

  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    auto message = subscriber.receive(10s);
    ASSERT_TRUE(message) << "message " << n << " of the burst never came";
    const int t = message->topic.back() - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(message->payload, payload_of(t, next[t])) << "thread " << t;
    ++next[t];
  }
}

TEST(PublishBridge, EveryPublishOfABurstHearsWhyThePublisherCouldNotBeMade) {
  MessageGatewayService service(MessageEndpoints{"tcp://127.0.0.1:1", "not an endpoint", nullptr});
  PublishThread thread(service);
  thread.start("/any", std::vector<std::string>(50, "x"), 0);
  auto acked = thread.wait_for(50);
  ASSERT_TRUE(acked);
  for (const auto& ack : *acked) {
    ASSERT_FALSE(ack.result) << "publish " << ack.index;
    EXPECT_EQ(ack.result.error().code, 14) << "publish " << ack.index;
    EXPECT_NE(ack.result.error().message.find("zmq error"), std::string::npos) << ack.result.error().message;
    EXPECT_TRUE(ack.on_own_thread);
  }
}

}  // namespace
}  // namespace korvane::ws_gateway
