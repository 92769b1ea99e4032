// Publisher and subscriber end to end through a message bus broker.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "message_bus/publisher.hpp"
#include "message_bus/subscriber.hpp"
#include "support/message_bus_fixture.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using errors::BusErrorKind;
using message_bus::Publisher;
using message_bus::Subscriber;

struct TransportRow {
  const char* name;
  Transport transport;
};

class ExchangeOverTransport : public ::testing::TestWithParam<TransportRow> {};

TEST_P(ExchangeOverTransport, SubscriberReceivesTopicAndPayloadUnchanged) {
  MessageBusFixture bus;
  Publisher pub = bus.publisher(GetParam().transport);
  Subscriber sub = bus.subscriber("", GetParam().transport);
  // The explicit length is needed because the payload starts with a zero byte, where a plain C
  // string would end. It counts 3 escaped bytes, a space and the 7 letters.
  const std::string payload("\x00\x01\xff payload", 11);

  // Publishing is repeated because a PUB socket drops messages until the subscription has reached
  // it.
  auto got = publish_until_received(pub, sub, "/robot/pose", payload);

  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->topic, "/robot/pose");
  EXPECT_EQ(got->payload, payload);
}

INSTANTIATE_TEST_SUITE_P(Transports, ExchangeOverTransport,
                         ::testing::Values(TransportRow{"tcp", Transport::Tcp}, TransportRow{"ipc", Transport::Ipc},
                                           TransportRow{"inproc", Transport::Inproc}),
                         [](const auto& info) { return std::string(info.param.name); });

// Receives until the sentinel topic arrives and returns the topics before it.
std::vector<std::string> topics_until(Subscriber& sub, const std::string& sentinel) {
  std::vector<std::string> topics;
  for (;;) {
    auto got = sub.receive(5s);
    if (!got) {
      // ADD_FAILURE is used because the ASSERT macros return void and cannot stand in a function
      // that returns a value. The 5s limit applies to each receive, not to the whole loop.
      ADD_FAILURE() << "sentinel " << sentinel << " not received: " << got.error().to_string();
      return topics;
    }
    if (got->topic == sentinel) return topics;
    topics.push_back(got->topic);
  }
}

struct PrefixRow {
  const char* name;
  const char* subscription;
  // Listed in publishing order, since the test compares whole vectors.
  std::vector<std::string> delivered;
};

class SubscriptionPrefix : public ::testing::TestWithParam<PrefixRow> {};

// One publisher keeps its order, so everything delivered before the sentinel
// is exactly what matched.
TEST_P(SubscriptionPrefix, DeliversExactlyTheTopicsItIsABytePrefixOf) {
  // "/ab" shows that matching goes by bytes and not by path segments, "/A" that case counts, and
  // "a" that the leading slash counts. The empty topic matches only the empty subscription.
  const std::vector<std::string> published{"/a", "/a/b", "/ab", "/b", "/A", "a", ""};
  const std::string prefix = GetParam().subscription;
  MessageBusFixture bus;
  Publisher pub = bus.publisher();
  Subscriber sub = bus.subscriber(prefix);
  // The helper topics start with the prefix so that they pass the row's own filter, for example
  // "/a~warmup" for "/a".
  ASSERT_TRUE(publish_until_received(pub, sub, prefix + "~warmup", "w"));
  // Warm-up copies may still be in flight; the first sentinel flushes them.
  ASSERT_TRUE(pub.publish(prefix + "~flush", ""));
  // The result is discarded on purpose, as this call only drains the warm-up copies. After it, the
  // next topic received can only come from the list below.
  topics_until(sub, prefix + "~flush");

  for (const auto& topic : published) ASSERT_TRUE(pub.publish(topic, "x"));
  ASSERT_TRUE(pub.publish(prefix + "~end", ""));

  // Comparing the whole vector catches missing, extra, repeated and reordered topics alike.
  EXPECT_EQ(topics_until(sub, prefix + "~end"), GetParam().delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SubscriptionPrefix,
    ::testing::Values(PrefixRow{"empty_matches_all", "", {"/a", "/a/b", "/ab", "/b", "/A", "a", ""}},
                      PrefixRow{"slash_a", "/a", {"/a", "/a/b", "/ab"}},
                      PrefixRow{"slash_a_slash", "/a/", {"/a/b"}},
                      PrefixRow{"case_sensitive", "/A", {"/A"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Subscriber, WithoutSubscriptionReceivesNothing) {
  MessageBusFixture bus;
  Publisher pub = bus.publisher();
  // Built directly and never given a subscription; a ZeroMQ SUB socket without one filters out
  // every message.
  auto silent = Subscriber::with_context_hwm(bus.context(), bus.xpub(Transport::Tcp), 8, 8);
  ASSERT_TRUE(silent);
  Subscriber witness = bus.subscriber("");
  // The witness proves that messages do pass through the broker, so the silence checked below
  // cannot come from a bus that carries nothing.
  ASSERT_TRUE(publish_until_received(pub, witness, "/t", "x"));

  auto got = silent->receive(100ms);

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), BusErrorKind::Timeout);
}

struct TimeoutRow {
  const char* name;
  std::chrono::nanoseconds timeout;
  // The wait is given in seconds without trailing zeros, so 300us must appear as 0.0003s.
  const char* text;
};

class ReceiveTimeout : public ::testing::TestWithParam<TimeoutRow> {};

TEST_P(ReceiveTimeout, SilentBusGivesTimeoutAfterTheWaitWithSecondsInText) {
  MessageBusFixture bus;
  Subscriber sub = bus.subscriber("");
  const auto start = std::chrono::steady_clock::now();

  auto got = sub.receive(GetParam().timeout);

  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), BusErrorKind::Timeout);
  EXPECT_EQ(got.error().to_string(), GetParam().text);
  // The cast truncates: 250ms and 1s demand the full wait, while 300us becomes 0ms, so that row
  // rests on the error's kind and text.
  EXPECT_GE(waited, std::chrono::duration_cast<std::chrono::milliseconds>(GetParam().timeout));
}

INSTANTIATE_TEST_SUITE_P(Rows, ReceiveTimeout,
                         ::testing::Values(TimeoutRow{"quarter_second", 250ms, "no message within 0.25s"},
                                           TimeoutRow{"whole_second", 1s, "no message within 1s"},
                                           TimeoutRow{"sub_millisecond", 300us, "no message within 0.0003s"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Subscriber, StaysUsableAfterATimeout) {
  MessageBusFixture bus;
  Publisher pub = bus.publisher();
  Subscriber sub = bus.subscriber("");
  // Nothing has been published yet, so this receive must fail; the exchange after it shows that
  // the same socket still delivers.
  ASSERT_FALSE(sub.receive(10ms));

  auto got = publish_until_received(pub, sub, "/later", "x");

  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->topic, "/later");
}

TEST(Subscriber, HugeTimeoutIsAcceptedAndMessageArrives) {
  MessageBusFixture bus;
  Publisher pub = bus.publisher();
  Subscriber sub = bus.subscriber("");
  // The warm-up may leave several "/warm" copies queued ahead of "/next", which is why the receive
  // below is repeated while it returns that topic.
  ASSERT_TRUE(publish_until_received(pub, sub, "/warm", "x"));
  // Sent before the long receive so that the wait ends on arrival. Ten years are 315360000000 ms,
  // far above the largest option value.
  ASSERT_TRUE(pub.publish("/next", "y"));

  // Well past what a ZeroMQ option can hold (2147483647 ms).
  auto got = sub.receive(std::chrono::hours(24 * 365 * 10));
  while (got && got->topic == "/warm") got = sub.receive(std::chrono::hours(24 * 365 * 10));

  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->topic, "/next");
}

TEST(Clients, WithoutEndpointConnectToTheDefaultLocalPorts) {
  auto context = std::make_shared<zmq::context_t>();
  // No broker is needed here, because a ZeroMQ TCP connect succeeds before anyone listens and goes
  // on in the background.
  auto pub = Publisher::with_zmq_hwm(context, std::nullopt, 8, 8);
  auto sub = Subscriber::with_context_hwm(context, std::nullopt, 8, 8);

  ASSERT_TRUE(pub);
  ASSERT_TRUE(sub);
  EXPECT_EQ(pub->endpoint(), "tcp://localhost:15560");
  EXPECT_EQ(sub->endpoint(), "tcp://localhost:15561");
}

// Runs `step` on a thread of its own and reports whether it ended within
// the deadline; a step that hangs is left behind so that the test can fail.
bool finishes_within(std::chrono::seconds deadline, std::function<void()> step) {
  // Shared between this function and the thread, because a step that hangs outlives this call and
  // still needs the promise.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // Detached because joining would block on a hung step, as would the destructor of a future from
  // std::async.
  std::thread([done, step = std::move(step)] {
    step();
    done->set_value();
  }).detach();
  return finished.wait_for(deadline) == std::future_status::ready;
}

// Each client holds the last reference to its first context when another
// client is moved onto it: the old socket has to close before that context
// can end.
TEST(Clients, MoveAssignOntoTheLastContextReferenceReleasesTheContextWithoutHanging) {
  auto first = std::make_shared<zmq::context_t>();
  auto second = std::make_shared<zmq::context_t>();
  // A weak reference sees the context end without keeping it alive.
  const std::weak_ptr<zmq::context_t> watched = first;
  auto pub = Publisher::with_zmq_hwm(first, "tcp://127.0.0.1:1", 8, 8);
  auto sub = Subscriber::with_context_hwm(first, "tcp://127.0.0.1:1", 8, 8);
  ASSERT_TRUE(pub && sub);
  // Drops the test's own reference, leaving the two clients as the only holders of the first
  // context.
  first.reset();
  auto next_pub = Publisher::with_zmq_hwm(second, "tcp://127.0.0.1:1", 8, 8);
  auto next_sub = Subscriber::with_context_hwm(second, "tcp://127.0.0.1:1", 8, 8);
  ASSERT_TRUE(next_pub && next_sub);

  // The publisher goes first while the subscriber still holds the context, so only the second
  // assignment releases the last reference. Ending a ZeroMQ context blocks until its sockets are
  // closed, so a wrong release order shows up as a hang, which the deadline turns into a failure.
  ASSERT_TRUE(finishes_within(30s, [&] { *pub = std::move(*next_pub); })) << "publisher move assignment hung";
  EXPECT_FALSE(watched.expired()) << "the subscriber still holds the first context";
  ASSERT_TRUE(finishes_within(30s, [&] { *sub = std::move(*next_sub); })) << "subscriber move assignment hung";
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(pub->endpoint(), "tcp://127.0.0.1:1");
  // Nobody listens on that port, but a PUB socket drops messages instead of blocking, so success
  // only shows that the moved-in socket and its context still work.
  EXPECT_TRUE(pub->publish("/after", "move").has_value());
}

// A raw PUB socket sends frame layouts the publisher never would.
class RawFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    raw_ = zmq::socket_t(*bus_.context(), zmq::socket_type::pub);
    // With no linger, unsent frames are discarded on close and cannot hold up the end of the
    // context.
    raw_.set(zmq::sockopt::linger, 0);
    raw_.connect(bus_.xsub(Transport::Tcp));
    const std::array<std::string_view, 2> warm{"/warm", "w"};
    // Sends are repeated until one arrives, since early ones are dropped while the connection and
    // subscription are still being set up.
    ASSERT_TRUE(wait_until([&] {
      (void)zmq_helpers::send_parts(raw_, warm);
      return sub_.receive(20ms).has_value();
    }));
    // Drain the warm-up copies still on their way.
    const std::array<std::string_view, 2> flush{"/flush", ""};
    ASSERT_TRUE(zmq_helpers::send_parts(raw_, flush));
    for (auto got = sub_.receive(5s); got && got->topic != "/flush"; got = sub_.receive(5s)) {
    }
  }

  // A failed ASSERT here returns only from this helper; the calling test records the failure and
  // runs on.
  void send(std::vector<std::string_view> parts) { ASSERT_TRUE(zmq_helpers::send_parts(raw_, parts)); }

  // The order of these members matters: sub_ is built from bus_, and destruction in reverse closes
  // raw_ and sub_ before the bus goes away.
  MessageBusFixture bus_;
  Subscriber sub_ = bus_.subscriber("");
  zmq::socket_t raw_;
};

TEST_F(RawFrames, SingleFrameMessageIsAProtocolErrorAndTheNextOneArrives) {
  send({"/alone"});
  send({"/after", "x"});

  // The failed receive still consumes the malformed message, so the next call gets "/after" and
  // not the same error again.
  auto got = sub_.receive(5s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), BusErrorKind::Protocol);
  EXPECT_EQ(got.error().to_string(), "expected multipart [topic][payload], got 1 frames");
  auto next = sub_.receive(5s);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->topic, "/after");
}

TEST_F(RawFrames, ThirdFrameIsDropped) {
  // Further frames must be tolerated, because a federated broker adds its hop path as a third
  // frame and a plain broker passes that on to its subscribers.
  send({"/three", "payload", "extra"});

  auto got = sub_.receive(5s);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->topic, "/three");
  EXPECT_EQ(got->payload, "payload");
}

TEST_F(RawFrames, InvalidUtf8TopicIsReplacedAndPayloadIsNot) {
  send({"/t\xff", "\xff\xfe"});

  auto got = sub_.receive(5s);
  ASSERT_TRUE(got) << got.error().to_string();
  // The topic is treated as text, so the invalid byte becomes U+FFFD, three bytes in UTF-8; the
  // payload stays raw bytes.
  EXPECT_EQ(got->topic, "/t\xEF\xBF\xBD");
  EXPECT_EQ(got->payload, "\xff\xfe");
}

}  // namespace
}  // namespace korvane::test
