// The subscription demultiplexer on its own: a stream that does not read
// holds at most its queue's bytes, the oldest messages, while the streams
// beside it get every message; a demultiplexer that could not connect
// answers every stream with the reason and its thread ends once the service
// and the streams have let it go.
#include "ws_gateway/sub_demux.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/message_bus_fixture.hpp"
#include "support/thread_names.hpp"

namespace korvane::ws_gateway {
namespace {

using test::wait_until;

constexpr const char* kThread = "ws-zmq-sub-demux";

// The stream's first status, once one is there.
std::optional<RpcStatus> first_status(Subscription& subscription) {
  std::optional<RpcStatus> status;
  (void)wait_until([&] {
    auto item = subscription.try_recv();
    if (item && std::holds_alternative<RpcStatus>(*item)) status = std::get<RpcStatus>(*item);
    return status.has_value();
  });
  return status;
}

// The next message of the stream, within the deadline.
std::optional<BusMsg> next_message(Subscription& subscription,
                                   std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  std::optional<BusMsg> message;
  (void)wait_until(
      [&] {
        auto item = subscription.try_recv();
        if (item && std::holds_alternative<BusMsg>(*item)) message = std::get<BusMsg>(std::move(*item));
        return message.has_value();
      },
      deadline);
  return message;
}

std::uint64_t number_of(const BusMsg& message) { return std::stoull(std::string(message.payload.view())); }

TEST(SubDemuxBytes, AStreamThatDoesNotReadHoldsItsBytesAtMostAndTheStreamBesideItGetsEveryMessage) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  constexpr std::size_t kSize = std::size_t{64} << 10;
  constexpr std::uint64_t kSent = 64;
  test::MessageBusFixture bus;
  SubDemux demux(bus.xpub(test::Transport::Tcp), nullptr, kLimit);
  auto idle = demux.open_subscribe("/big", 1048576);
  auto reader = demux.open_subscribe("/big", 1048576);
  ASSERT_TRUE(idle && reader);
  auto publisher = bus.publisher();
  // Until the streams are on the bus; then the idle one starts empty.
  ASSERT_TRUE(wait_until([&] {
    EXPECT_TRUE(publisher.publish("/big/warm", "w"));
    return next_message(*reader, std::chrono::milliseconds(100)).has_value();
  }));
  while (idle->try_recv()) {
  }

  // One message at a time, each taken by the reader before the next goes.
  auto publish_and_read = [&](std::uint64_t number) {
    ASSERT_TRUE(publisher.publish("/big/data", test::numbered_payload(number, kSize)));
    auto message = next_message(*reader);
    ASSERT_TRUE(message);
    EXPECT_EQ(number_of(*message), number);
  };
  for (std::uint64_t number = 0; number < kSent; ++number) publish_and_read(number);

  std::vector<std::uint64_t> held;
  std::size_t bytes = 0;
  while (auto item = idle->try_recv()) {
    const auto& message = std::get<BusMsg>(*item);
    held.push_back(number_of(message));
    bytes += message.topic->size() + message.payload.size();
  }
  EXPECT_LE(bytes, kLimit);
  EXPECT_GE(held.size(), kLimit / kSize - 1);
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i], i);

  // Read empty, it takes the next message again.
  publish_and_read(kSent);
  auto next = next_message(*idle);
  ASSERT_TRUE(next);
  EXPECT_EQ(number_of(*next), kSent);
}

TEST(SubDemuxFailed, EveryStreamHearsWhyAndTheThreadEndsWithTheServiceAndItsStreams) {
  const std::size_t before = test::threads_named(kThread);
  {
    SubDemux demux("no-such-transport://nowhere", nullptr);
    auto first = demux.open_subscribe("/a", 0);
    auto second = demux.open_subscribe("/b", 0);
    ASSERT_TRUE(first && second);
    for (auto* stream : {&*first, &*second}) {
      auto status = first_status(*stream);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->code, status_code::kUnavailable);
    }
  }
  EXPECT_TRUE(wait_until([&] { return test::threads_named(kThread) <= before; }));
}

}  // namespace
}  // namespace korvane::ws_gateway
