// Message buses federated with each other end to end: two brokers that name
// each other, a ring of three, a broker named as a peer that has no peers of
// its own. Each bus has its own ZeroMQ context; the links run over IPC, whose
// endpoints are known before a bus starts, or over TCP once the named bus
// has its ports.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "message_bus/publisher.hpp"
#include "message_bus/subscriber.hpp"
#include "support/message_bus_fixture.hpp"
#include "support/raw_peer.hpp"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using message_bus::Publisher;
using message_bus::Subscriber;

constexpr const char* kTopic = "/chat";

// Buses with one publisher and one subscriber (on kTopic) each, and what each
// subscriber received of the test messages, "/chat/msg/...".
class Federation {
 public:
  explicit Federation(std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      buses_.push_back(std::make_unique<MessageBusFixture>(
          MessageBusFixture::Options{.broker_id = "broker-" + std::to_string(i), .start = false}));
    }
  }

  MessageBusFixture& bus(std::size_t i) { return *buses_[i]; }

  // Once every bus runs: clients on each, and every subscriber has heard
  // from every publisher, so all subscriptions have spread.
  void connect_clients() {
    for (auto& bus : buses_) {
      publishers_.push_back(bus->publisher());
      subscribers_.push_back(bus->subscriber(kTopic));
    }
    received_.resize(buses_.size());
    for (auto& pub : publishers_) {
      for (auto& sub : subscribers_) ASSERT_TRUE(publish_until_received(pub, sub, "/chat/warm", "w"));
    }
    settle();
    for (auto& r : received_) r.clear();
  }

  void publish(std::size_t at, const std::string& name) {
    ASSERT_TRUE(publishers_[at].publish("/chat/msg/" + name, "payload of " + name));
  }

  // Waits until every subscriber has each of `names` at least once, then
  // settles: a copy still travelling would show up before the flushes.
  void await_everywhere(const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < subscribers_.size(); ++i) {
      for (const auto& name : names) {
        while (!received_[i].contains(name)) ASSERT_TRUE(receive(i)) << "subscriber " << i << " missed " << name;
      }
    }
    settle();
  }

  // Name -> how many times subscriber `i` received it.
  const std::map<std::string, int>& received(std::size_t i) const { return received_[i]; }

 private:
  // Every publisher publishes a flush, and every subscriber waits for all of
  // them. A broker passes on what it handled before its publisher's flush,
  // in order on each link, so once a subscriber has every flush it has every
  // copy that was on its way when the round began; copies those make in turn
  // are caught by the next round.
  void settle() {
    for (int round = 0; round < 2; ++round) {
      std::set<std::string> flushes;
      for (std::size_t i = 0; i < publishers_.size(); ++i) {
        const std::string flush = fmt::format("/chat/flush/{}/{}", flush_round_, i);
        ASSERT_TRUE(publishers_[i].publish(flush, ""));
        flushes.insert(flush);
      }
      for (std::size_t i = 0; i < subscribers_.size(); ++i) {
        std::set<std::string> seen;
        while (seen != flushes) {
          std::string topic;
          ASSERT_TRUE(receive(i, &topic)) << "subscriber " << i << " missed a flush of round " << flush_round_;
          if (flushes.contains(topic)) seen.insert(topic);
        }
      }
      ++flush_round_;
    }
  }

  bool receive(std::size_t i, std::string* topic = nullptr) {
    auto got = subscribers_[i].receive(10s);
    if (!got) return false;
    const std::string prefix = "/chat/msg/";
    if (got->topic.starts_with(prefix)) {
      const std::string name = got->topic.substr(prefix.size());
      EXPECT_EQ(got->payload, "payload of " + name);
      ++received_[i][name];
    }
    if (topic) *topic = got->topic;
    return true;
  }

  std::vector<std::unique_ptr<MessageBusFixture>> buses_;
  std::vector<Publisher> publishers_;
  std::vector<Subscriber> subscribers_;
  std::vector<std::map<std::string, int>> received_;
  int flush_round_ = 0;
};

struct PairRow {
  const char* name;
  // The transport of the link from the first bus to the second; the way
  // back runs over IPC.
  Transport first_to_second;
};

void PrintTo(const PairRow& row, std::ostream* out) { *out << row.name; }

class MutualPair : public ::testing::TestWithParam<PairRow> {};

TEST_P(MutualPair, MessagesPublishedAtEitherBrokerReachSubscribersAtBothExactlyOnce) {
  Federation fed(2);
  fed.bus(1).start({fed.bus(0).as_peer(Transport::Ipc)});
  fed.bus(0).start({fed.bus(1).as_peer(GetParam().first_to_second)});
  fed.connect_clients();

  fed.publish(0, "a");
  fed.publish(1, "b");
  fed.await_everywhere({"a", "b"});

  const std::map<std::string, int> once{{"a", 1}, {"b", 1}};
  EXPECT_EQ(fed.received(0), once);
  EXPECT_EQ(fed.received(1), once);
}

INSTANTIATE_TEST_SUITE_P(Links, MutualPair,
                         ::testing::Values(PairRow{"ipc", Transport::Ipc}, PairRow{"tcp", Transport::Tcp}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each broker names the next: 0 -> 1 -> 2 -> 0. A message goes round once
// and is dropped where it was published.
TEST(FederationRing, DeliversEachMessageExactlyOnceToEverySubscriber) {
  Federation fed(3);
  for (std::size_t i = 0; i < 3; ++i) fed.bus(i).start({fed.bus((i + 1) % 3).as_peer(Transport::Ipc)});
  fed.connect_clients();

  for (std::size_t i = 0; i < 3; ++i) fed.publish(i, std::to_string(i));
  fed.await_everywhere({"0", "1", "2"});

  const std::map<std::string, int> once{{"0", 1}, {"1", 1}, {"2", 1}};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(fed.received(i), once) << "subscriber " << i;
}

// Two brokers that name each other, each with its own publisher and
// subscribers.
struct Pair {
  MessageBusFixture a{{.with_metrics = true, .broker_id = "a", .start = false}};
  MessageBusFixture b{{.with_metrics = true, .broker_id = "b", .start = false}};

  Pair() {
    b.start({a.as_peer(Transport::Ipc)});
    a.start({b.as_peer(Transport::Ipc)});
  }
};

std::vector<std::string> topics_before(Subscriber& sub, const std::string& topic) {
  std::vector<std::string> before;
  for (;;) {
    auto got = sub.receive(10s);
    if (!got) {
      ADD_FAILURE() << "never received " << topic << ": " << got.error().to_string();
      return before;
    }
    if (got->topic == topic) return before;
    before.push_back(got->topic);
  }
}

bool counted(MessageBusFixture& bus, const std::string& topic) {
  for (const auto& row : bus.broker().metrics()->snapshot().rows) {
    if (row.topic == topic) return true;
  }
  return false;
}

// The peer counts every message it is sent, so a topic it never counted was
// never sent there; "/wanted" after "/unwanted" from the same publisher shows
// that it would have arrived by then.
TEST(FederationPair, SubscriptionsReachThePeerAndATopicNobodySubscribesToIsNotSent) {
  Pair pair;
  Publisher pub_a = pair.a.publisher();
  Subscriber sub_b = pair.b.subscriber("/wanted");
  ASSERT_TRUE(publish_until_received(pub_a, sub_b, "/wanted", "w"));

  ASSERT_TRUE(pub_a.publish("/unwanted", "u"));
  ASSERT_TRUE(pub_a.publish("/wanted", "last"));
  for (;;) {
    auto got = sub_b.receive(10s);
    ASSERT_TRUE(got) << got.error().to_string();
    if (got->payload == "last") break;
  }

  EXPECT_TRUE(counted(pair.b, "/wanted"));
  EXPECT_FALSE(counted(pair.b, "/unwanted"));
}

TEST(FederationPair, ReservedTopicsStayOnTheBrokerTheyArePublishedAt) {
  Pair pair;
  Publisher pub_a = pair.a.publisher();
  Subscriber sub_a = pair.a.subscriber("");
  Subscriber sub_b = pair.b.subscriber("");
  ASSERT_TRUE(publish_until_received(pub_a, sub_b, "/warm", "w"));
  ASSERT_TRUE(pub_a.publish("/flush", ""));
  topics_before(sub_b, "/flush");
  topics_before(sub_a, "/flush");

  ASSERT_TRUE(pub_a.publish("/korvane/status", "s"));
  ASSERT_TRUE(pub_a.publish("\t/korvane ", "s"));
  ASSERT_TRUE(pub_a.publish("/chat/last", ""));

  EXPECT_EQ(topics_before(sub_a, "/chat/last"), (std::vector<std::string>{"/korvane/status", "\t/korvane "}));
  EXPECT_TRUE(topics_before(sub_b, "/chat/last").empty());
  EXPECT_FALSE(counted(pair.b, "/korvane/status"));
}

// Half a second of a steady 10,000 messages a second, published at one
// broker of a pair that name each other, reaches a subscriber at the other
// whole. The clients are on contexts of their own, as in processes of their
// own, with the marks of the bus (8) and of a node's publisher (1000).
TEST(FederationPair, ASteadyStreamArrivesWholeAtThePeer) {
  constexpr std::uint64_t kCount = 5'000;
  MessageBusFixture a{{.hwm = 8, .broker_id = "a", .start = false}};
  MessageBusFixture b{{.hwm = 8, .broker_id = "b", .start = false}};
  b.start({a.as_peer(Transport::Ipc)});
  a.start({b.as_peer(Transport::Ipc)});
  auto pub = Publisher::with_zmq_hwm(std::make_shared<zmq::context_t>(), a.xsub(Transport::Tcp), 1000, 8);
  ASSERT_TRUE(pub);
  auto sub = Subscriber::with_context_hwm(std::make_shared<zmq::context_t>(), b.xpub(Transport::Tcp), 8, 8);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->subscribe("/steady"));
  ASSERT_TRUE(publish_until_received(*pub, *sub, "/steady/warm", "w"));

  for (const std::size_t size : {std::size_t{64}, std::size_t{1024}}) {
    SCOPED_TRACE(size);
    const std::string topic = "/steady/" + std::to_string(size);
    auto received = std::async(std::launch::async, [&] { return receive_numbered(*sub, topic, kCount); });
    publish_paced(*pub, topic, kCount, size, 10'000);
    const auto numbers = received.get();
    std::vector<std::uint64_t> expected(kCount);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(numbers.size(), kCount);
    EXPECT_EQ(numbers, expected);
  }
}

// The plain broker runs the library's proxy and hands the federated frames
// on unchanged; the payload is the second of them, where its subscribers
// read it, and the hop path comes last. The plain broker has no link back,
// so its subscriptions never reach the federated one: only a topic that a
// subscriber there wants too is sent.
TEST(PlainPeer, SubscribersOfABrokerWithoutPeersReceiveThePayload) {
  MessageBusFixture plain;
  MessageBusFixture federated({.broker_id = "fed", .peers = {plain.as_peer(Transport::Tcp)}});
  Publisher pub = federated.publisher();
  Subscriber demand = federated.subscriber(kTopic);
  Subscriber sub = plain.subscriber(kTopic);
  test_support::RawPeer raw(zmq::socket_type::sub);
  raw.socket().set(zmq::sockopt::subscribe, kTopic);
  raw.connect(plain.xpub(Transport::Tcp));

  auto got = publish_until_received(pub, sub, "/chat/x", "the payload");

  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->topic, "/chat/x");
  EXPECT_EQ(got->payload, "the payload");
  std::optional<test_support::RawFrames> frames;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!frames && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(pub.publish("/chat/x", "the payload"));
    frames = raw.recv(20ms);
  }
  ASSERT_TRUE(frames) << "the plain broker's own subscriber never got the message";
  EXPECT_EQ(*frames, (test_support::RawFrames{"/chat/x", "the payload", "fed"}));
}

}  // namespace
}  // namespace korvane::test
