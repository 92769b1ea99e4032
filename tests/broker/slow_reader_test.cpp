// A reader that reads, but more slowly than its output arrives, keeps part
// of that output waiting in the broker the whole time. As long as what waits
// stays within the broker's room for one reader, every message reaches it,
// however much passes through in all: on the service bus to a client, and on
// the action bus to a client on the frontend and to a peer on the backend.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "service_bus/worker_thread.hpp"
#include "support/action_bus_fixture.hpp"
#include "support/loop_kind.hpp"
#include "support/raw_peer.hpp"
#include "support/service_bus_fixture.hpp"

namespace korvane::test_support {
namespace {

using namespace std::chrono_literals;

// 40 MiB through the broker in all, of which at most about 8 MiB (and 8000
// messages) is ever on its way to the reader: more than the pipes between
// broker and reader hold, less than the broker keeps for one reader.
constexpr int kTotal = 40'000;
constexpr int kWindow = 8'000;
const std::string kBody(1024, 'r');

// The reader's socket takes as little as it can, so most of what is on its
// way waits in the broker.
void make_slow(RawPeer& reader) {
  reader.socket().set(zmq::sockopt::rcvhwm, 1);
  reader.socket().set(zmq::sockopt::rcvbuf, 4096);
}

// Keeps `kWindow` messages on their way to `reader` (`ask` sets one more on
// its way), reading one and asking for one more at a time, until `kTotal`
// have arrived, each ending with `kBody`.
void read_slowly(RawPeer& reader, const std::function<void()>& ask) {
  int asked = 0;
  for (; asked < kWindow; ++asked) ask();
  for (int arrived = 0; arrived < kTotal; ++arrived) {
    auto message = reader.recv(30s);
    ASSERT_TRUE(message) << "only " << arrived << " of " << kTotal << " arrived";
    ASSERT_EQ(message->back(), kBody) << "message " << arrived;
    if (asked < kTotal) {
      ask();
      ++asked;
    }
  }
}

TEST(SlowReaderTest, ServiceClientThatReadsSlowerThanItsRepliesArriveGetsEveryReply) {
  ServiceBusFixture bus({.heartbeat_timeout_ms = 60'000, .pending_timeout_ms = 60'000, .max_pending = kWindow});
  auto worker = service_bus::WorkerThread::spawn_service("echo", bus.backend(),
                                                        [](std::string_view in) { return std::string(in); });
  ASSERT_TRUE(bus.wait_workers("echo", 1));
  RawPeer client(zmq::socket_type::dealer, bus.context(), "slow");
  make_slow(client);
  client.connect(bus.frontend());
  int sent = 0;
  read_slowly(client, [&] { client.send({"echo", std::to_string(sent++), kBody}); });
  std::move(worker).stop();
}

TEST(SlowReaderTest, ActionClientThatReadsSlowerThanItsFeedbackArrivesGetsAllOfIt) {
  ActionBusFixture bus;
  auto worker = bus.worker("w", "nav");
  RawPeer client(zmq::socket_type::dealer, bus.context(), "slow");
  make_slow(client);
  client.connect(bus.frontend());
  client.send({"nav", "g", "GOAL", "go"});
  ASSERT_EQ(worker->recv(10s), (RawFrames{"slow", "nav", "g", "GOAL", "go"}));
  read_slowly(client, [&] { worker->send({"slow", "nav", "g", "FEEDBACK", kBody}); });
}

TEST(SlowReaderTest, PeerThatReadsSlowerThanTheFeedbackOfItsGoalArrivesGetsAllOfIt) {
  ActionBusFixture bus(with_loop(LoopKind::WithPeers, ActionBusOptions{}));
  auto worker = bus.worker("w", "nav");
  RawPeer peer(zmq::socket_type::dealer, bus.context(), "fed/p");
  make_slow(peer);
  peer.connect(bus.backend());
  peer.send({"nav", "g", "GOAL", "p", "go"});
  ASSERT_EQ(worker->recv(10s), (RawFrames{"fed/p", "nav", "g", "GOAL", "go"}));
  read_slowly(peer, [&] { worker->send({"fed/p", "nav", "g", "FEEDBACK", kBody}); });
}

}  // namespace
}  // namespace korvane::test_support
