// What the message bus delivers at its default marks: a steady stream that
// the path can carry arrives whole; a publisher with a mark of a few
// messages is held to what its pipe holds, not to how often its socket
// looks at its pipe; and a subscriber that stops reading holds no more than
// the room it is given, while the publisher and the other subscribers go on.
// Counts what arrived; never times anything.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "broker/message_bus/sockets.hpp"
#include "message_bus/publisher.hpp"
#include "message_bus/subscriber.hpp"
#include "support/message_bus_fixture.hpp"
#include "support/raw_peer.hpp"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using message_bus::Publisher;
using message_bus::Subscriber;

// The bus's default marks, and those of a node's publisher made without
// marks of its own.
constexpr int kBusMark = 8;
constexpr int kPublisherSendMark = 1000;

std::vector<std::uint64_t> numbers_below(std::uint64_t count) {
  std::vector<std::uint64_t> numbers(count);
  std::iota(numbers.begin(), numbers.end(), 0);
  return numbers;
}

// The clients of a test live in a process of their own beside the broker's,
// as it were: each on a context of its own, with an I/O thread of its own.
Publisher publisher(const MessageBusFixture& bus, int snd_hwm, int rcv_hwm) {
  auto made = Publisher::with_zmq_hwm(std::make_shared<zmq::context_t>(), bus.xsub(Transport::Tcp), snd_hwm, rcv_hwm);
  EXPECT_TRUE(made) << made.error().to_string();
  return std::move(*made);
}

Subscriber subscriber(const MessageBusFixture& bus, std::string_view prefix) {
  auto made = Subscriber::with_context_hwm(std::make_shared<zmq::context_t>(), bus.xpub(Transport::Tcp), kBusMark,
                                           kBusMark);
  EXPECT_TRUE(made) << made.error().to_string();
  EXPECT_TRUE(made->subscribe(prefix));
  return std::move(*made);
}

struct StreamRow {
  const char* name;
  std::size_t size;
};

void PrintTo(const StreamRow& row, std::ostream* out) { *out << row.name; }

class SteadyStream : public ::testing::TestWithParam<StreamRow> {};

// Half a second at 10,000 messages a second, received as it comes.
TEST_P(SteadyStream, ThroughABrokerAtTheDefaultMarksArrivesWhole) {
  constexpr std::uint64_t kCount = 5'000;
  MessageBusFixture bus({.hwm = kBusMark});
  Publisher pub = publisher(bus, kPublisherSendMark, kBusMark);
  Subscriber sub = subscriber(bus, "/steady");
  ASSERT_TRUE(publish_until_received(pub, sub, "/steady/warm", "w"));

  auto received = std::async(std::launch::async, [&] { return receive_numbered(sub, "/steady/data", kCount); });
  publish_paced(pub, "/steady/data", kCount, GetParam().size, 10'000);
  const auto numbers = received.get();
  EXPECT_EQ(numbers.size(), kCount);
  EXPECT_EQ(numbers, numbers_below(kCount));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SteadyStream,
                         ::testing::Values(StreamRow{"bytes_64", 64}, StreamRow{"bytes_1024", 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// A socket that only sends learns that its pipe was drained only when it
// processes its commands, about once a millisecond. A publisher with a mark
// of 4 sends 2 messages at a time and sends again once they have arrived:
// its pipe is empty then, and every message goes, however soon after the
// last. (The pipe's reader reports what it took every half mark, so even a
// view just caught up may count one message too many as still there.)
TEST(MessageBusDelivery, PublisherAtASmallMarkSendsWheneverItsPipeHasRoom) {
  constexpr int kMark = 4;
  constexpr std::uint64_t kBatch = kMark / 2;
  constexpr std::uint64_t kRounds = 500;
  MessageBusFixture bus({.hwm = kBusMark});
  Publisher pub = publisher(bus, kMark, kMark);
  Subscriber sub = subscriber(bus, "/small");
  ASSERT_TRUE(publish_until_received(pub, sub, "/small/warm", "w"));

  std::vector<std::uint64_t> numbers;
  for (std::uint64_t round = 0; round < kRounds; ++round) {
    for (std::uint64_t n = round * kBatch; n < (round + 1) * kBatch; ++n) {
      ASSERT_TRUE(pub.publish("/small/data", numbered_payload(n, 16)));
    }
    const auto got = receive_numbered(sub, "/small/data", kBatch);
    numbers.insert(numbers.end(), got.begin(), got.end());
    ASSERT_EQ(got.size(), kBatch) << "round " << round << " lost a message";
  }
  EXPECT_EQ(numbers, numbers_below(kRounds * kBatch));
}

// One subscriber stops reading (its socket takes as little as it can, so
// that what is on its way waits in the broker); the publisher and another
// subscriber go on as if it were not there. What the stopped one gets when
// it reads again is what the broker kept for it: its room there, its own
// marks, and the few messages the TCP buffers between hold.
TEST(MessageBusDelivery, SubscriberThatStopsReadingHoldsOnlyItsRoomAndHoldsUpNobody) {
  constexpr std::uint64_t kCount = 2'000;
  constexpr std::size_t kSize = 16 * 1024;
  constexpr std::uint64_t kTcpBuffered = 100;
  const std::uint64_t most = broker::message_bus::xpub_send_hwm(kBusMark) + kBusMark + kTcpBuffered;
  MessageBusFixture bus({.hwm = kBusMark});
  Publisher pub = publisher(bus, kPublisherSendMark, kBusMark);
  test_support::RawPeer stopped(zmq::socket_type::sub);
  stopped.socket().set(zmq::sockopt::rcvhwm, kBusMark);
  stopped.socket().set(zmq::sockopt::rcvbuf, 4096);
  stopped.socket().set(zmq::sockopt::subscribe, "/stall");
  stopped.connect(bus.xpub(Transport::Tcp));
  ASSERT_TRUE(wait_until([&] {
    EXPECT_TRUE(pub.publish("/stall/warm", "w"));
    return stopped.recv(20ms).has_value();
  }));
  Subscriber reader = subscriber(bus, "/stall");
  ASSERT_TRUE(publish_until_received(pub, reader, "/stall/warm", "w"));

  auto received = std::async(std::launch::async, [&] { return receive_numbered(reader, "/stall/data", kCount); });
  publish_paced(pub, "/stall/data", kCount, kSize, 1'000);
  EXPECT_EQ(received.get(), numbers_below(kCount));

  std::uint64_t held = 0;
  while (auto frames = stopped.recv(1s)) {
    if (frames->front() == "/stall/data") ++held;
  }
  EXPECT_LE(held, most) << "of " << kCount;
}

}  // namespace
}  // namespace korvane::test
