// One federated message bus against peers played by hand: the frames its
// links carry, the hop path rules, what is dropped, how subscriptions are
// mirrored, what is counted, and what it prints at start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/bus_config.hpp"
#include "broker/message_bus/federation.hpp"
#include "message_bus/publisher.hpp"
#include "message_bus/subscriber.hpp"
#include "support/log_capture.hpp"
#include "support/message_bus_fixture.hpp"
#include "support/raw_peer.hpp"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using message_bus::Publisher;
using message_bus::Subscriber;
using test_support::RawFrames;
using test_support::RawPeer;

constexpr const char* kOwnId = "fed-a";

// A peer broker played by hand: the bus's link PUB connects to `xsub`, its
// link SUB to `xpub`. The XSUB subscribes to everything, so whatever the bus
// passes on arrives there.
struct HandPeer {
  RawPeer xsub{zmq::socket_type::xsub};
  RawPeer xpub{zmq::socket_type::xpub};
  broker::MessagePeer peer;

  // `small_room`: the XSUB keeps next to nothing on its side (a receive mark
  // of 1 and a small fixed TCP receive buffer), so what it has not read yet
  // waits in the bus's link. A non-empty `id`: the XPUB names its broker so,
  // as a forwarder's does.
  explicit HandPeer(bool small_room = false, const std::string& id = {}) {
    if (small_room) {
      xsub.socket().set(zmq::sockopt::rcvhwm, 1);
      xsub.socket().set(zmq::sockopt::rcvbuf, 64 * 1024);
    }
    if (!id.empty()) broker::message_bus::bridge::announce_broker_id(xpub.socket(), id);
    // Every subscribe the link SUB sends is seen, repeated ones included.
    xpub.socket().set(zmq::sockopt::xpub_verbose, 1);
    peer.xsub_endpoint = xsub.bind("tcp://127.0.0.1:0");
    peer.xpub_endpoint = xpub.bind("tcp://127.0.0.1:0");
    xsub.send({std::string(1, '\x01')});
  }

  // The next message on the XSUB whose topic is `topic`, the others skipped.
  std::optional<RawFrames> passed_on(const std::string& topic) {
    return xsub.recv_until([&](const RawFrames& f) { return !f.empty() && f[0] == topic; });
  }
};

MessageBusFixture::Options federated(const HandPeer& hand, bool with_metrics = false) {
  return {.with_metrics = with_metrics, .broker_id = kOwnId, .peers = {hand.peer}};
}

// Receives until `topic` arrives; returns the topics before it.
std::vector<std::string> topics_until(Subscriber& sub, const std::string& topic) {
  std::vector<std::string> before;
  for (;;) {
    auto got = sub.receive(5s);
    if (!got) {
      ADD_FAILURE() << "never received " << topic << ": " << got.error().to_string();
      return before;
    }
    if (got->topic == topic) return before;
    before.push_back(got->topic);
  }
}

// Same on a hand-played XSUB, returning whole messages.
std::vector<RawFrames> messages_before(RawPeer& raw, const std::string& topic) {
  std::vector<RawFrames> before;
  for (;;) {
    auto got = raw.recv(5s);
    if (!got) {
      ADD_FAILURE() << "never received " << topic;
      return before;
    }
    if (!got->empty() && (*got)[0] == topic) return before;
    before.push_back(*got);
  }
}

// A PUB on the bus's XSUB, standing for a peer's link. It sends `frames`
// again and again until `sub` receives a message; the warm-up of a new
// connection and of the subscriptions it learns.
class HandLink {
 public:
  explicit HandLink(const MessageBusFixture& bus) { pub_.connect(bus.xsub(Transport::Tcp)); }

  bool send_until_received(const RawFrames& frames, Subscriber& sub) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      pub_.send(frames);
      if (sub.receive(20ms)) return true;
    }
    return false;
  }
  void send(const RawFrames& frames) { pub_.send(frames); }

 private:
  RawPeer pub_{zmq::socket_type::pub};
};

// Publishes again and again until the bus passes the topic on to `hand`.
bool publish_until_passed_on(Publisher& pub, HandPeer& hand, const std::string& topic) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (!pub.publish(topic, "")) return false;
    if (hand.xsub.recv_until([&](const RawFrames& f) { return f[0] == topic; }, 20ms)) return true;
  }
  return false;
}

// Once `sub` has a message of `topic` from `pub`, the bus knows the
// subscription and its link to `hand` is connected; messages of the warm-up
// still on their way to `hand` are skipped.
void warm_up(Publisher& pub, Subscriber& sub, HandPeer& hand, const std::string& topic) {
  ASSERT_TRUE(publish_until_received(pub, sub, topic, "warm-up"));
  ASSERT_TRUE(publish_until_passed_on(pub, hand, topic)) << "the link never carried " << topic;
  ASSERT_TRUE(pub.publish(topic + "/flush", ""));
  ASSERT_TRUE(hand.passed_on(topic + "/flush"));
  topics_until(sub, topic + "/flush");
}

TEST(FederatedForwarder, PassesALocalMessageOnAsTopicPayloadAndItsOwnId) {
  HandPeer hand;
  MessageBusFixture bus(federated(hand));
  Publisher pub = bus.publisher();
  Subscriber sub = bus.subscriber("/chat");
  warm_up(pub, sub, hand, "/chat");

  ASSERT_TRUE(pub.publish("/chat", std::string("hello\0there", 11)));

  auto local = sub.receive(5s);
  ASSERT_TRUE(local) << local.error().to_string();
  EXPECT_EQ(local->payload, std::string("hello\0there", 11));
  EXPECT_EQ(hand.passed_on("/chat"), (RawFrames{"/chat", std::string("hello\0there", 11), kOwnId}));
  EXPECT_TRUE(bus.broker().stop());
}

// Messages of `topic` numbered `first` up to `last`, each payload its number
// padded to `size` bytes.
void publish_numbered(Publisher& pub, const std::string& topic, int first, int last, std::size_t size) {
  for (int n = first; n <= last; ++n) {
    std::string payload = std::to_string(n);
    payload.resize(size, '.');
    ASSERT_TRUE(pub.publish(topic, payload));
  }
}

// The numbers of the messages of `topic` that reach `raw`, until `last`
// arrives or nothing more does.
std::vector<int> numbers_until(RawPeer& raw, const std::string& topic, int last) {
  std::vector<int> numbers;
  while (numbers.empty() || numbers.back() != last) {
    auto got = raw.recv_until([&](const RawFrames& f) { return f.size() == 3 && f[0] == topic; });
    if (!got) break;
    numbers.push_back(std::stoi((*got)[1]));
  }
  return numbers;
}

// Publishes `marker` again and again until it reaches `hand`, counting the
// messages of `topic` that arrive there before it.
std::optional<std::size_t> count_until_passed_on(Publisher& pub, HandPeer& hand, const std::string& marker,
                                                 const std::string& topic) {
  std::size_t count = 0;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (!pub.publish(marker, "")) return std::nullopt;
    while (auto got = hand.xsub.recv(20ms)) {
      if (got->empty()) continue;
      if ((*got)[0] == marker) return count;
      if ((*got)[0] == topic) ++count;
    }
  }
  return std::nullopt;
}

std::vector<int> range(int first, int last) {
  std::vector<int> numbers;
  for (int n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

// The bus's own marks are the default 8. A burst of large messages, more
// than any TCP buffer between the two holds, waits whole in the link of a
// peer that reads only after it; meanwhile one peer never reads and another
// never connects, and neither holds up anything. Then, with the late peer
// reading as it goes, the link of the one that never reads fills and drops
// its own copies, and only those.
TEST(FederatedForwarder, KeepsABurstForALatePeerWhileTheLinksOfOthersDropOnlyTheirOwn) {
  HandPeer late(/*small_room=*/true);
  HandPeer stuck(/*small_room=*/true);
  const broker::MessagePeer unconnected{"tcp://127.0.0.1:1", "tcp://127.0.0.1:1"};
  MessageBusFixture bus({.hwm = 8, .broker_id = kOwnId, .peers = {late.peer, stuck.peer, unconnected}});
  auto made = Publisher::with_zmq_hwm(bus.context(), bus.xsub(Transport::Tcp), 1000, 1000);
  ASSERT_TRUE(made);
  Publisher pub = std::move(*made);
  Subscriber sub = bus.subscriber("/burst");
  Subscriber end = bus.subscriber("/end");
  warm_up(pub, sub, late, "/burst/warm");
  ASSERT_TRUE(publish_until_passed_on(pub, stuck, "/burst/warm")) << "the stuck peer never connected";

  constexpr int kLargeCount = 300;
  publish_numbered(pub, "/burst/large", 0, kLargeCount - 1, 64 * 1024);
  // Delivered here after the whole burst was passed on, or dropped.
  ASSERT_TRUE(publish_until_received(pub, end, "/end", ""));
  EXPECT_EQ(numbers_until(late.xsub, "/burst/large", kLargeCount - 1), range(0, kLargeCount - 1));

  constexpr int kChunk = 500;
  constexpr int kSmallCount = 20 * kChunk;
  for (int first = 0; first < kSmallCount; first += kChunk) {
    publish_numbered(pub, "/burst/small", first, first + kChunk - 1, 1024);
    ASSERT_EQ(numbers_until(late.xsub, "/burst/small", first + kChunk - 1), range(first, first + kChunk - 1));
  }
  const auto held = count_until_passed_on(pub, stuck, "/burst/after", "/burst/small");
  ASSERT_TRUE(held) << "the stuck peer's link never carried anything again";
  EXPECT_LT(*held, static_cast<std::size_t>(kSmallCount));
}

struct HopRow {
  const char* name;
  std::string incoming;
  bool delivered;
  std::string outgoing;  // the hop path passed on, when delivered
};

void PrintTo(const HopRow& row, std::ostream* out) { *out << row.name; }

class FederatedHopPath : public ::testing::TestWithParam<HopRow> {};

// A bus federated with `hand`, a subscriber of "/hop" there and a link that
// sends it federated messages.
struct HopSetup {
  explicit HopSetup(HandPeer& hand) : hand(hand), bus(federated(hand)), link(bus) {}

  // Once the subscription is known everywhere and both links carry it.
  void warm_up() {
    ::korvane::test::warm_up(pub, sub, hand, "/hop/warm");
    ASSERT_TRUE(link.send_until_received({"/hop/warm", "w", "x"}, sub));
  }

  HandPeer& hand;
  MessageBusFixture bus;
  Publisher pub = bus.publisher();
  Subscriber sub = bus.subscriber("/hop");
  HandLink link;
};

// A marker after the federated message flushes both sides: what came before
// it locally and on the link is all the message produced.
TEST_P(FederatedHopPath, DropsWhatPassedHereAndExtendsTheRest) {
  HandPeer hand;
  HopSetup setup(hand);
  setup.warm_up();
  auto& [_, bus, pub, sub, link] = setup;
  link.send({"/hop/marker0", "", "x"});
  topics_until(sub, "/hop/marker0");
  messages_before(hand.xsub, "/hop/marker0");

  link.send({"/hop/msg", "payload", GetParam().incoming});
  link.send({"/hop/marker", "", "x"});

  const auto local = topics_until(sub, "/hop/marker");
  const auto passed = messages_before(hand.xsub, "/hop/marker");
  if (GetParam().delivered) {
    EXPECT_EQ(local, std::vector<std::string>{"/hop/msg"});
    EXPECT_EQ(passed, (std::vector<RawFrames>{{"/hop/msg", "payload", GetParam().outgoing}}));
  } else {
    EXPECT_TRUE(local.empty());
    EXPECT_TRUE(passed.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FederatedHopPath,
    ::testing::Values(HopRow{"from_one_broker", "x", true, "x,fed-a"},
                      HopRow{"from_two_brokers", "x,y", true, "x,y,fed-a"},
                      HopRow{"empty", "", true, "fed-a"}, HopRow{"not_utf8", "x\xff", true, "fed-a"},
                      HopRow{"own_id_as_part_of_another", "fed-ab,x", true, "fed-ab,x,fed-a"},
                      HopRow{"published_here", "fed-a", false, ""},
                      HopRow{"passed_here_before", "x,fed-a,y", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The bus learns the hand peer's id from what the peer publishes to the
// link SUB, and from then on does not send it a message that the peer would
// drop: one whose hop path, as passed on, holds the peer's id. The rest goes
// as before.
TEST(FederatedForwarder, SendsAPeerNothingThatHasPassedThatPeer) {
  HandPeer hand(false, "peer-p");
  HopSetup setup(hand);
  setup.warm_up();
  auto& [_, bus, pub, sub, link] = setup;

  // Until a message that came from the peer no longer goes back to it.
  bool learned = false;
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (int round = 0; !learned && std::chrono::steady_clock::now() < end; ++round) {
    hand.xpub.send({"/hop/teach", "t"});
    const std::string marker = "/hop/learn/" + std::to_string(round);
    link.send({"/hop/probe", "p", "peer-p"});
    link.send({marker, "", "x"});
    topics_until(sub, marker);
    learned = messages_before(hand.xsub, marker).empty();
  }
  ASSERT_TRUE(learned) << "messages from the peer kept going back to it";

  struct Row {
    std::string hops;
    bool passed_on;
  };
  for (const Row& row : {Row{"peer-p", false}, Row{"x,peer-p,y", false}, Row{"x", true}, Row{"peer-px", true},
                         Row{"", true}}) {
    SCOPED_TRACE(row.hops);
    link.send({"/hop/msg", "payload", row.hops});
    link.send({"/hop/marker", "", "x"});
    EXPECT_EQ(topics_until(sub, "/hop/marker"), std::vector<std::string>{"/hop/msg"});
    EXPECT_EQ(messages_before(hand.xsub, "/hop/marker").size(), row.passed_on ? 1u : 0u);
  }
  ASSERT_TRUE(pub.publish("/hop/local", "l"));
  EXPECT_TRUE(hand.passed_on("/hop/local"));
}

struct FrameCountRow {
  const char* name;
  RawFrames frames;
};

void PrintTo(const FrameCountRow& row, std::ostream* out) { *out << row.name; }

class OddFrameCount : public ::testing::TestWithParam<FrameCountRow> {};

TEST_P(OddFrameCount, IsNeitherDeliveredNorPassedOn) {
  HandPeer hand;
  MessageBusFixture bus(federated(hand));
  Publisher pub = bus.publisher();
  Subscriber sub = bus.subscriber("/odd");
  warm_up(pub, sub, hand, "/odd/warm");
  HandLink link(bus);
  ASSERT_TRUE(link.send_until_received({"/odd/warm", "w"}, sub));
  link.send({"/odd/marker0", ""});
  topics_until(sub, "/odd/marker0");
  messages_before(hand.xsub, "/odd/marker0");

  link.send(GetParam().frames);
  link.send({"/odd/marker", ""});

  EXPECT_TRUE(topics_until(sub, "/odd/marker").empty());
  EXPECT_TRUE(messages_before(hand.xsub, "/odd/marker").empty());
}

INSTANTIATE_TEST_SUITE_P(Counts, OddFrameCount,
                         ::testing::Values(FrameCountRow{"one", {"/odd/x"}},
                                           FrameCountRow{"four", {"/odd/x", "p", "x", "extra"}},
                                           FrameCountRow{"five", {"/odd/x", "p", "x", "extra", "more"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FederatedForwarder, KeepsReservedTopicsLocalAndDropsThemFromPeers) {
  HandPeer hand;
  MessageBusFixture bus(federated(hand));
  Publisher pub = bus.publisher();
  Subscriber sub = bus.subscriber("");
  warm_up(pub, sub, hand, "/warm");

  ASSERT_TRUE(pub.publish("/korvane/status", "s"));
  ASSERT_TRUE(pub.publish(" /korvane ", "s"));
  ASSERT_TRUE(pub.publish("/marker", ""));
  EXPECT_EQ(topics_until(sub, "/marker"), (std::vector<std::string>{"/korvane/status", " /korvane "}));
  EXPECT_TRUE(messages_before(hand.xsub, "/marker").empty());

  HandLink link(bus);
  ASSERT_TRUE(link.send_until_received({"/warm/link", "w", "x"}, sub));
  link.send({"/marker1", "", "x"});
  topics_until(sub, "/marker1");
  link.send({"/korvane/status", "s", "x"});
  link.send({"/marker2", "", "x"});
  EXPECT_TRUE(topics_until(sub, "/marker2").empty());
}

// Publishers send the bus only what its subscriptions ask for, so a topic
// that no subscription covers reaches the pass-on test only as bytes that
// are not UTF-8: the publisher matches the bytes, the bus the empty topic.
TEST(FederatedForwarder, PassesOnATopicThatIsNotUtf8OnlyUnderTheEmptySubscription) {
  HandPeer hand;
  MessageBusFixture bus(federated(hand));
  Publisher pub = bus.publisher();
  Subscriber wanted = bus.subscriber("/wanted");
  warm_up(pub, wanted, hand, "/wanted");

  ASSERT_TRUE(pub.publish("/wanted\xff", "u"));
  ASSERT_TRUE(pub.publish("/wanted", "last"));
  EXPECT_EQ(topics_until(wanted, "/wanted"), std::vector<std::string>{"/wanted\ufffd"});
  EXPECT_TRUE(messages_before(hand.xsub, "/wanted").empty());

  Subscriber everything = bus.subscriber("");
  EXPECT_TRUE(publish_until_passed_on(pub, hand, "/wanted\xff"));
}

// The hand-played XPUB sees what the bus's link SUB subscribes to.
std::optional<RawFrames> next_subscription(HandPeer& hand) { return hand.xpub.recv(5s); }

TEST(FederatedForwarder, MirrorsSubscriptionChangesExceptReservedOnes) {
  HandPeer hand;
  MessageBusFixture bus(federated(hand));
  Subscriber sub = bus.subscriber("/korvane/status");
  ASSERT_TRUE(sub.subscribe("/chat"));

  EXPECT_EQ(next_subscription(hand), (RawFrames{std::string("\x01/chat")}));

  ASSERT_TRUE(sub.unsubscribe("/chat"));
  EXPECT_EQ(next_subscription(hand), (RawFrames{std::string("\x00/chat", 6)}));
}

TEST(FederatedForwarder, MirrorsASubscriptionHeldTwiceOnlyOnce) {
  HandPeer hand;
  MessageBusFixture bus(federated(hand));
  Subscriber first = bus.subscriber("/chat");
  Subscriber second = bus.subscriber("/chat");
  Subscriber later = bus.subscriber("/later");

  EXPECT_EQ(next_subscription(hand), (RawFrames{std::string("\x01/chat")}));
  EXPECT_EQ(next_subscription(hand), (RawFrames{std::string("\x01/later")}));
}

TEST(FederatedForwarder, CountsAFederatedMessageByTopicAndPayloadOnly) {
  HandPeer hand;
  MessageBusFixture bus(federated(hand, /*with_metrics=*/true));
  Subscriber sub = bus.subscriber("");
  HandLink link(bus);
  ASSERT_TRUE(link.send_until_received({"/warm", "w", "x"}, sub));

  link.send({"/m", "0123456789", "some,long,hop,path"});
  topics_until(sub, "/m");

  const auto snapshot = bus.broker().metrics()->snapshot();
  const auto row = std::find_if(snapshot.rows.begin(), snapshot.rows.end(), [](auto& r) { return r.topic == "/m"; });
  ASSERT_NE(row, snapshot.rows.end());
  EXPECT_EQ(row->messages, 1u);
  EXPECT_EQ(row->bytes, 12u);
}

TEST(FederatedForwarder, CountsATopicThatIsNotUtf8UnderTheEmptyName) {
  HandPeer hand;
  MessageBusFixture bus(federated(hand, /*with_metrics=*/true));
  Publisher pub = bus.publisher();
  Subscriber sub = bus.subscriber("");
  ASSERT_TRUE(publish_until_received(pub, sub, "/warm", "w"));

  ASSERT_TRUE(pub.publish("\xff\xfe", "abc"));
  ASSERT_TRUE(pub.publish("/marker", ""));
  topics_until(sub, "/marker");

  const auto snapshot = bus.broker().metrics()->snapshot();
  ASSERT_FALSE(snapshot.rows.empty());
  EXPECT_EQ(snapshot.rows.front().topic, "");
  EXPECT_EQ(snapshot.rows.front().messages, 1u);
  EXPECT_EQ(snapshot.rows.front().bytes, 5u);
}

bool is_hyphenated_uuid_v4(const std::string& id) {
  if (id.size() != 36 || id[14] != '4' || std::string_view("89ab").find(id[19]) == std::string_view::npos) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? id[i] != '-' : std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The notice is printed before the forwarder's first delivery, so a message
// that went through means it is out.
TEST(FederatedForwarder, PrintsTheFederationNoticeOnStandardOutput) {
  HandPeer first;
  HandPeer second;
  ::testing::internal::CaptureStdout();
  MessageBusFixture bus({.broker_id = kOwnId, .peers = {first.peer, second.peer}});
  Publisher pub = bus.publisher();
  Subscriber sub = bus.subscriber("");
  const bool forwarding = publish_until_received(pub, sub, "/t", "p").has_value();
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(forwarding);
  EXPECT_EQ(out, "message_bus federation enabled\n  broker_id: fed-a\n  peers: 2\n");
}

TEST(FederatedForwarder, NamesItselfWithANewUuidWithoutABrokerId) {
  HandPeer hand;
  ::testing::internal::CaptureStdout();
  MessageBusFixture bus({.peers = {hand.peer}});
  Publisher pub = bus.publisher();
  Subscriber sub = bus.subscriber("");
  const bool forwarding = publish_until_received(pub, sub, "/t", "p").has_value();
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(forwarding);
  const std::string head = "message_bus federation enabled\n  broker_id: ";
  const std::string tail = "\n  peers: 1\n";
  ASSERT_TRUE(out.starts_with(head) && out.ends_with(tail)) << out;
  EXPECT_TRUE(is_hyphenated_uuid_v4(out.substr(head.size(), out.size() - head.size() - tail.size()))) << out;
}

TEST(FederatedForwarder, BannerNamesTheFederatedForwarder) {
  test_support::LogCapture logs(common::log::Level::Info);
  HandPeer hand;
  MessageBusFixture bus(federated(hand));

  auto banner = logs.wait_for(
      [](const test_support::LogEntry& e) { return e.message.starts_with("message_bus_broker proxy started"); }, 5s);
  ASSERT_TRUE(banner);
  EXPECT_TRUE(banner->message.ends_with("\n  forwarding: federated forwarder (opaque multipart + hop-path peers)"))
      << banner->message;
}

struct BadPeerRow {
  const char* name;
  broker::MessagePeer peer;
  std::string failed_step;
};

void PrintTo(const BadPeerRow& row, std::ostream* out) { *out << row.name; }

class UnreachablePeerEndpoint : public ::testing::TestWithParam<BadPeerRow> {};

// The start has succeeded by then; the failure ends the thread and surfaces
// when the bus is stopped, and no notice is printed.
TEST_P(UnreachablePeerEndpoint, EndsTheBusWithTheFailedStep) {
  ::testing::internal::CaptureStdout();
  MessageBusFixture bus({.broker_id = kOwnId, .peers = {GetParam().peer}});
  auto stopped = bus.broker().stop();
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_FALSE(stopped);
  ASSERT_GE(stopped.error().levels().size(), 3u) << stopped.error().chain();
  EXPECT_EQ(stopped.error().levels()[0], "message_bus exited with error");
  EXPECT_EQ(stopped.error().levels()[1], GetParam().failed_step);
  EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, UnreachablePeerEndpoint,
    ::testing::Values(BadPeerRow{"xsub", {"tcp://127.0.0.1:1", "bogus://x"}, "connect federation PUB -> bogus://x"},
                      BadPeerRow{"xpub", {"bogus://y", "tcp://127.0.0.1:1"}, "connect federation SUB -> bogus://y"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::test
