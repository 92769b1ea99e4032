// A federated service broker flooded with malformed messages on every socket
// a peer, client or worker can reach keeps serving calls afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/raw_peer.hpp"
#include "support/service_bus_fixture.hpp"

namespace korvane::test_support {
namespace {

// Every frame count up to `max_frames`, each filled with one word, or with
// one word among fillers: protocol words in the wrong places, empty frames,
// bytes that are not UTF-8, correlation ids and paths, federation names.
std::vector<RawFrames> malformed(std::size_t max_frames) {
  const std::vector<std::string> words{"",         std::string("\xff\xfe", 2), "READY", "HEARTBEAT", "DISCONNECT",
                                       "READY_FED", "svc", "r1", "A", "X,A", "fedreq/", "fedreq/x/", "fedreq/x/A",
                                       "fed/", "fed/X", std::string(1, '\0')};
  std::vector<RawFrames> out;
  for (std::size_t n = 1; n <= max_frames; ++n) {
    for (const std::string& w : words) {
      out.emplace_back(n, w);
      for (std::size_t k = 0; k < n; ++k) {
        for (const char* filler : {"x", "svc"}) {
          RawFrames f(n, filler);
          f[k] = w;
          out.push_back(std::move(f));
        }
      }
    }
  }
  return out;
}

TEST(ServiceFederationMalformedTest, MalformedFramesOnEverySocketLeaveTheBrokerServingCalls) {
  auto context = std::make_shared<zmq::context_t>();
  RawPeer x_backend(zmq::socket_type::router, context);
  ServiceBusOptions options{.heartbeat_timeout_ms = 60'000};
  options.pending_timeout_ms = 200;
  options.broker_id = "A";
  options.peers = {{x_backend.bind("tcp://127.0.0.1:0"), "X"}};
  ServiceBusFixture a(options);
  RawPeer x_link(zmq::socket_type::dealer, context, "fed/X");
  x_link.connect(a.backend());
  x_link.send({"READY_FED", "svc", "X", "X"});
  ASSERT_TRUE(a.wait_workers("svc", 1));
  // A local service makes A announce it, so its link to X is known up.
  RawPeer announced(zmq::socket_type::dealer, context, "W0");
  announced.connect(a.backend());
  announced.send({"READY", "local"});
  ASSERT_TRUE(x_backend.recv_until([](const RawFrames& f) { return f.size() > 1 && f[1] == "READY_FED"; }));
  RawPeer served(zmq::socket_type::dealer, context, "W2");
  served.connect(a.backend());
  served.send({"READY", "ok"});
  ASSERT_TRUE(a.wait_workers("ok", 1));
  RawPeer client(zmq::socket_type::dealer, context, "C");
  client.connect(a.frontend());
  RawPeer worker(zmq::socket_type::dealer, context, "W");
  worker.connect(a.backend());

  for (const RawFrames& frames : malformed(7)) {
    x_link.send(frames);
    client.send(frames);
    worker.send(frames);
    RawFrames on_link = frames;
    on_link.insert(on_link.begin(), "fed/A");
    x_backend.send(on_link);
  }

  // Each flood was read before what its socket sent next.
  x_link.send({"READY_FED", "marker", "X", "X"});
  ASSERT_TRUE(a.wait_workers("marker", 1));
  worker.send({"READY", "marker-w"});
  ASSERT_TRUE(a.wait_workers("marker-w", 1));
  client.send({"ok", "r-client", "b"});
  x_backend.send({"fed/A", "peer-client", "ok", "r-peer", "b"});
  for (int i = 0; i < 2; ++i) {
    auto request = served.recv(std::chrono::seconds(10));
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(request->size(), 4u);
    served.send({(*request)[0], "ok", (*request)[2], "done"});
  }
  EXPECT_TRUE(client.recv_until([](const RawFrames& f) { return f == RawFrames{"ok", "r-client", "done"}; },
                                std::chrono::seconds(10)));
  EXPECT_TRUE(x_backend.recv_until(
      [](const RawFrames& f) { return f == RawFrames{"fed/A", "peer-client", "ok", "r-peer", "done"}; },
      std::chrono::seconds(10)));
}

}  // namespace
}  // namespace korvane::test_support
