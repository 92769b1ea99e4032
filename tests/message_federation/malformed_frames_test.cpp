// A federated message bus flooded with malformed messages on its XSUB, on
// its link SUB (from the peer's XPUB), and with malformed subscription events
// on its XPUB keeps delivering afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "broker/bus_config.hpp"
#include "message_bus/publisher.hpp"
#include "message_bus/subscriber.hpp"
#include "support/message_bus_fixture.hpp"
#include "support/raw_peer.hpp"

namespace korvane::test {
namespace {

using test_support::RawFrames;
using test_support::RawPeer;

// Every frame count up to `max_frames`, each filled with one word, or with
// one word among fillers: subscription bytes, empty frames, bytes that are
// not UTF-8, hop paths that hold the bus's id, reserved topics.
std::vector<RawFrames> malformed(std::size_t max_frames) {
  const std::vector<std::string> words{"",
                                       std::string("\xff\xfe", 2),
                                       std::string(1, '\x01'),
                                       std::string(1, '\0'),
                                       std::string("\x01\xff", 2),
                                       std::string("\x00\xff", 2),
                                       "fed-a",
                                       "x,fed-a",
                                       "/korvane",
                                       " /korvane/x",
                                       ","};
  std::vector<RawFrames> out;
  for (std::size_t n = 1; n <= max_frames; ++n) {
    for (const std::string& w : words) {
      out.emplace_back(n, w);
      for (std::size_t k = 0; k < n; ++k) {
        RawFrames f(n, "t");
        f[k] = w;
        out.push_back(std::move(f));
      }
    }
  }
  return out;
}

TEST(FederatedForwarderMalformedTest, MalformedFramesOnEveryInputLeaveItDelivering) {
  RawPeer peer_xsub{zmq::socket_type::xsub};
  RawPeer peer_xpub{zmq::socket_type::xpub};
  broker::MessagePeer peer;
  peer.xsub_endpoint = peer_xsub.bind("tcp://127.0.0.1:0");
  peer.xpub_endpoint = peer_xpub.bind("tcp://127.0.0.1:0");
  peer_xsub.send({std::string(1, '\x01')});
  MessageBusFixture bus({.broker_id = "fed-a", .peers = {peer}});
  RawPeer raw_subscriber{zmq::socket_type::xsub};
  raw_subscriber.connect(bus.xpub(Transport::Tcp));
  RawPeer raw_publisher{zmq::socket_type::pub};
  raw_publisher.connect(bus.xsub(Transport::Tcp));
  auto sub = bus.subscriber("");
  auto pub = bus.publisher();
  ASSERT_TRUE(publish_until_received(pub, sub, "warm-up", "x"));

  for (const RawFrames& frames : malformed(6)) {
    raw_subscriber.send(frames);
    raw_publisher.send(frames);
    peer_xpub.send(frames);
  }
  // Each flood was read before what its socket sent next.
  raw_subscriber.send({"\x01marker"});
  EXPECT_TRUE(peer_xpub.recv_until([](const RawFrames& f) { return f == RawFrames{"\x01marker"}; },
                                   std::chrono::seconds(10)));
  // Sent again and again: a PUB drops what it sends before it has learned
  // the subscription.
  bool delivered = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!delivered && std::chrono::steady_clock::now() < end) {
    raw_publisher.send({"after", "x"});
    for (auto got = sub.receive(std::chrono::milliseconds(20)); got && !delivered;
         got = sub.receive(std::chrono::milliseconds(20))) {
      delivered = got->topic == "after" && got->payload == "x";
    }
  }
  EXPECT_TRUE(delivered);
}

}  // namespace
}  // namespace korvane::test
