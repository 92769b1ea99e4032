// MessageMetrics on its own, and the counts the proxy's capture thread
// records for the traffic that passes the bus.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "broker/message_bus/metrics.hpp"
#include "common/time.hpp"
#include "support/log_capture.hpp"
#include "support/message_bus_fixture.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using broker::message_bus::MessageMetrics;
using broker::message_bus::MessageMetricsSnapshot;
using broker::message_bus::TopicSnapshot;

const TopicSnapshot* row(const MessageMetricsSnapshot& snapshot, std::string_view topic) {
  for (const auto& r : snapshot.rows) {
    if (r.topic == topic) return &r;
  }
  return nullptr;
}

TEST(MessageMetrics, NewObjectHasNoRowsAndZeroTotals) {
  const auto snapshot = MessageMetrics::create()->snapshot();

  EXPECT_TRUE(snapshot.rows.empty());
  EXPECT_EQ(snapshot.total_messages, 0u);
  EXPECT_EQ(snapshot.total_bytes, 0u);
}

TEST(MessageMetrics, RecordingsOfOneTopicAddUpInItsRowAndTheTotals) {
  auto metrics = MessageMetrics::create();
  const std::uint64_t before = common::unix_millis_now();

  metrics->record("/a", 10);
  metrics->record("/a", 5);

  const auto snapshot = metrics->snapshot();
  ASSERT_EQ(snapshot.rows.size(), 1u);
  EXPECT_EQ(snapshot.rows[0].topic, "/a");
  EXPECT_EQ(snapshot.rows[0].messages, 2u);
  EXPECT_EQ(snapshot.rows[0].bytes, 15u);
  EXPECT_GE(snapshot.rows[0].last_ms, before);
  EXPECT_LE(snapshot.rows[0].last_ms, common::unix_millis_now());
  EXPECT_EQ(snapshot.total_messages, 2u);
  EXPECT_EQ(snapshot.total_bytes, 15u);
}

TEST(MessageMetrics, RowsAreOrderedByByteValue) {
  auto metrics = MessageMetrics::create();
  for (const char* topic : {"/a/b", "/\xc3\xa9", "/a", "/B"}) metrics->record(topic, 1);

  std::vector<std::string> order;
  for (const auto& r : metrics->snapshot().rows) order.emplace_back(r.topic);

  EXPECT_EQ(order, (std::vector<std::string>{"/B", "/a", "/a/b", "/\xc3\xa9"}));
}

TEST(MessageMetrics, TopicsPastTheRowBoundsAreCountedInTheTotalsOnlyWithOneWarning) {
  const struct {
    const char* name;
    std::size_t topics;      // recorded first, each of `length` bytes
    std::size_t length;
    std::size_t past_bound;  // the length of one more topic, refused
  } cases[] = {
      {"a name longer than 1 KiB", 1, 1024, 1025},
      {"the 100,001st topic", 100000, 16, 16},
      {"4 MiB of names", 4096, 1024, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture logs(common::log::Level::Warn);
    auto metrics = MessageMetrics::create();
    for (std::size_t i = 0; i < c.topics; ++i) {
      std::string topic = std::to_string(i);
      topic.resize(c.length, 'n');
      metrics->record(topic, 1);
    }
    const std::string refused(c.past_bound, 'r');
    metrics->record(refused, 5);
    metrics->record(refused, 5);

    const auto snapshot = metrics->snapshot();
    EXPECT_EQ(snapshot.rows.size(), c.topics);
    EXPECT_EQ(row(snapshot, refused), nullptr);
    EXPECT_EQ(snapshot.total_messages, c.topics + 2);
    EXPECT_EQ(snapshot.total_bytes, c.topics + 10);
    std::size_t warnings = 0;
    for (const auto& e : logs.entries()) warnings += e.message.find("counted in the totals only") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
  }
}

TEST(MessageMetrics, SnapshotsWhileRecordingNeverLoseACount) {
  auto metrics = MessageMetrics::create();
  constexpr int kRecords = 20000;
  std::thread writer([&] {
    for (int i = 0; i < kRecords; ++i) metrics->record(i % 2 ? "/odd" : "/even", 3);
  });
  for (int i = 0; i < 200; ++i) (void)metrics->snapshot();
  writer.join();

  const auto snapshot = metrics->snapshot();
  EXPECT_EQ(snapshot.total_messages, static_cast<std::uint64_t>(kRecords));
  EXPECT_EQ(snapshot.total_bytes, 3u * kRecords);
  ASSERT_NE(row(snapshot, "/odd"), nullptr);
  EXPECT_EQ(row(snapshot, "/odd")->messages + row(snapshot, "/even")->messages, static_cast<std::uint64_t>(kRecords));
}

// Traffic through a bus with metrics. A raw PUB socket sends the frame
// layouts a publisher never would; a subscriber on "" proves each message
// passed the proxy, and a sentinel counted last proves everything before it
// was counted (the capture thread counts in order).
class MessageBusCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    raw_ = zmq::socket_t(*bus_.context(), zmq::socket_type::pub);
    raw_.set(zmq::sockopt::linger, 0);
    raw_.connect(bus_.xsub(Transport::Tcp));
    ASSERT_TRUE(wait_until([&] {
      send({"/warm", "w"});
      return sub_.receive(20ms).has_value();
    }));
  }

  void send(std::vector<std::string_view> parts) { ASSERT_TRUE(zmq_helpers::send_parts(raw_, parts)); }

  // Sends the sentinel and waits until it is counted; returns the snapshot.
  MessageMetricsSnapshot settle() {
    send({"/sentinel", ""});
    MessageMetricsSnapshot snapshot;
    EXPECT_TRUE(wait_until([&] {
      snapshot = bus_.broker().metrics()->snapshot();
      return row(snapshot, "/sentinel") != nullptr;
    }));
    return snapshot;
  }

  MessageBusFixture bus_{{.with_metrics = true}};
  message_bus::Subscriber sub_ = bus_.subscriber("");
  zmq::socket_t raw_;
};

TEST_F(MessageBusCapture, APublicationCountsTopicPlusPayloadBytesUnderItsTopic) {
  for (int i = 0; i < 3; ++i) send({"a/b", "0123456789"});

  const auto snapshot = settle();

  ASSERT_NE(row(snapshot, "a/b"), nullptr);
  EXPECT_EQ(row(snapshot, "a/b")->messages, 3u);
  EXPECT_EQ(row(snapshot, "a/b")->bytes, 39u);
}

TEST_F(MessageBusCapture, AThreeFrameMessageCountsOnceWithAllItsFrames) {
  send({"/three", "12345", "678"});

  const auto snapshot = settle();

  ASSERT_NE(row(snapshot, "/three"), nullptr);
  EXPECT_EQ(row(snapshot, "/three")->messages, 1u);
  EXPECT_EQ(row(snapshot, "/three")->bytes, 14u);
}

TEST_F(MessageBusCapture, SingleFramesInvalidTopicsAndSubscriptionsAreForwardedButNotCounted) {
  auto other = bus_.subscriber("/x");
  ASSERT_TRUE(other.unsubscribe("/x"));
  send({"/alone"});
  send({"/bad\xff", "x"});

  const auto snapshot = settle();

  std::vector<std::string> topics;
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  for (const auto& r : snapshot.rows) {
    topics.emplace_back(r.topic);
    messages += r.messages;
    bytes += r.bytes;
  }
  EXPECT_EQ(topics, (std::vector<std::string>{"/sentinel", "/warm"}));
  EXPECT_EQ(snapshot.total_messages, messages);
  EXPECT_EQ(snapshot.total_bytes, bytes);
  // Forwarded all the same: the subscriber on "" sees them in order.
  auto alone = sub_.receive(5s);
  while (alone && alone->topic == "/warm") alone = sub_.receive(5s);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().kind(), errors::BusErrorKind::Protocol);
  auto bad = sub_.receive(5s);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->topic, "/bad\xEF\xBF\xBD");
}


// A payload whose buffer tells when the last holder lets it go.
struct WatchedBuffer {
  std::string bytes = std::string(1 << 20, 'b');
  std::atomic<bool> freed{false};
};

void release_watched(void* /*data*/, void* hint) { static_cast<WatchedBuffer*>(hint)->freed.store(true); }

// In process, a message crosses the bus without a copy: the publisher's
// buffer is the one the proxy forwards and the one its capture copy shares.
// Once the subscriber has it and the capture thread has counted it, nobody
// holds it any more, though no other message follows.
TEST(MessageBusCaptureMemory, KeepsNothingOfAMessageOnceItIsCounted) {
  WatchedBuffer payload;  // outlives the bus, which may hold it until it stops
  MessageBusFixture bus({.with_metrics = true});
  message_bus::Subscriber sub = bus.subscriber("/big", Transport::Inproc);
  zmq::socket_t pub(*bus.context(), zmq::socket_type::pub);
  pub.set(zmq::sockopt::linger, 0);
  pub.connect(bus.xsub(Transport::Inproc));
  ASSERT_TRUE(wait_until([&] {
    const std::array<std::string_view, 2> warm{"/big/warm", "w"};
    EXPECT_TRUE(zmq_helpers::send_parts(pub, warm));
    return sub.receive(20ms).has_value();
  }));
  while (sub.receive(100ms)) {
  }

  zmq::message_t topic("/big", 4);
  zmq::message_t body;
  ASSERT_EQ(zmq_msg_init_data(body.handle(), payload.bytes.data(), payload.bytes.size(), &release_watched, &payload), 0);
  ASSERT_GE(zmq_msg_send(topic.handle(), pub.handle(), ZMQ_SNDMORE), 0);
  ASSERT_GE(zmq_msg_send(body.handle(), pub.handle(), 0), 0);

  auto received = sub.receive(10s);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->payload.size(), payload.bytes.size());
  ASSERT_TRUE(wait_until([&] {
    const auto snapshot = bus.broker().metrics()->snapshot();
    return row(snapshot, "/big") != nullptr;
  }));
  EXPECT_TRUE(wait_until([&] { return payload.freed.load(); }, 10s))
      << "the bus still holds the message after counting it";
}

}  // namespace
}  // namespace korvane::test
