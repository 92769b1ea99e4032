// A federated action broker flooded with malformed messages on every socket
// a peer, client or worker can reach keeps serving goals afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_peer.hpp"
#include "support/action_bus_fixture.hpp"

namespace korvane::test_support {
namespace {

// Every frame count up to `max_frames`, each filled with one word, or with
// one word among fillers: words of the protocol in the wrong places, empty
// frames, bytes that are not UTF-8, paths that hold the broker's id.
std::vector<RawFrames> malformed(std::size_t max_frames) {
  const std::vector<std::string> words{"",       std::string("\xff\xfe", 2), "READY", "HEARTBEAT", "DISCONNECT",
                                       "READY_FED", "GOAL", "CANCEL", "FEEDBACK", "RESULT", "/nav", "g1", "b",
                                       "a,b", std::string(1, '\0')};
  std::vector<RawFrames> out;
  for (std::size_t n = 1; n <= max_frames; ++n) {
    for (const std::string& w : words) {
      out.emplace_back(n, w);
      for (std::size_t k = 0; k < n; ++k) {
        for (const char* filler : {"x", "/nav"}) {
          RawFrames f(n, filler);
          f[k] = w;
          out.push_back(std::move(f));
        }
      }
    }
  }
  return out;
}

TEST(ActionFederationMalformedTest, MalformedFramesOnEverySocketLeaveTheBrokerServingGoals) {
  FakePeer a("a");
  ActionBusOptions options;
  options.broker_id = "b";
  options.peers = {a.as_peer()};
  options.heartbeat_timeout_ms = 60000;
  options.pending_timeout_ms = 200;
  ActionBusFixture b(options);
  a.attach(b.backend());
  a.advertise("/nav", "a", "a");
  RawPeer client(zmq::socket_type::dealer);
  client.connect(b.frontend());
  RawPeer worker(zmq::socket_type::dealer, nullptr, "w-malformed");
  worker.connect(b.backend());

  for (const RawFrames& frames : malformed(8)) {
    a.dealer().send(frames);
    client.send(frames);
    worker.send(frames);
    RawFrames on_link = frames;
    on_link.insert(on_link.begin(), "fed/b");
    a.router().send(on_link);
  }
  // Each flood was read before what its socket sent next.
  ASSERT_TRUE(a.barrier());
  client.send({"/nav", "g-none", "CANCEL", ""});
  EXPECT_TRUE(client.recv_until([](const RawFrames& f) { return f.size() == 4 && f[1] == "g-none"; },
                                std::chrono::seconds(10)));
  worker.send({"READY", "/marker"});
  ASSERT_TRUE(b.wait_workers("/marker", 1));

  // The flood may have withdrawn or replaced the peer's route: it speaks again.
  a.advertise("/nav", "a", "a");
  ASSERT_TRUE(a.barrier());
  auto real_client = b.client();
  ASSERT_TRUE(real_client->submit_goal("/nav", "go", "g-ok"));
  EXPECT_TRUE(a.router().recv_until([](const RawFrames& f) { return f.size() == 6 && f[2] == "g-ok"; },
                                    std::chrono::seconds(10)));
  a.router().send({"fed/b", "/nav", "g-ok", "RESULT", "", "done"});
  auto result = real_client->recv_message(std::chrono::seconds(10));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (action_bus::ActionMessage{"/nav", "g-ok", action_bus::ActionKind::Result, "done"}));
}

}  // namespace
}  // namespace korvane::test_support
