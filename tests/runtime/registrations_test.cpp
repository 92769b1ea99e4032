// Worker registrations as the broker's side of the wire sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runtime/executor.hpp"
#include "support/raw_peer.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using test_support::RawFrames;
using test_support::RawPeer;

CallbackGroup group() { return CallbackGroup(CallbackGroupType::MutuallyExclusive); }
ServiceHandler echo() {
  return make_service_handler([](std::string_view r) { return std::string(r); });
}

class FakeBackend : public ::testing::Test {
 protected:
  FakeBackend() : context_(std::make_shared<zmq::context_t>()), router_(zmq::socket_type::router, context_) {
    endpoint_ = router_.bind("tcp://127.0.0.1:0");
  }
  std::shared_ptr<zmq::context_t> context_;
  RawPeer router_;
  std::string endpoint_;
};

TEST_F(FakeBackend, WorkersAnnounceThemselvesUnderADefaultOrAGivenIdentity) {
  auto ex = *SingleThreadedExecutor::with_context(context_);
  ASSERT_TRUE(ex.lock().value()->register_service("/a", echo(), group(), endpoint_));
  ASSERT_TRUE(ex.lock().value()->register_service("/b", echo(), group(), endpoint_));
  ASSERT_TRUE(ex.lock().value()->register_service("/c", echo(), group(), endpoint_, "mine"));
  std::vector<RawFrames> ready;
  for (int i = 0; i < 3; ++i) ready.push_back(router_.recv().value_or(RawFrames{}));
  const auto default_identity = [](const std::string& id) {
    return id.size() == 15 && id.starts_with("worker-") &&
           id.find_first_not_of("0123456789abcdef", 7) == std::string::npos;
  };
  ASSERT_EQ(ready[0].size(), 3u);
  ASSERT_EQ(ready[1].size(), 3u);
  EXPECT_TRUE(default_identity(ready[0][0])) << ready[0][0];
  EXPECT_TRUE(default_identity(ready[1][0])) << ready[1][0];
  EXPECT_NE(ready[0][0], ready[1][0]);
  EXPECT_EQ(ready[0], (RawFrames{ready[0][0], "READY", "/a"}));
  EXPECT_EQ(ready[2], (RawFrames{"mine", "READY", "/c"}));
}

TEST_F(FakeBackend, ARequestForAnotherServiceOrWithTheWrongFrameCountIsNotAnswered) {
  auto ex = *SingleThreadedExecutor::with_context(context_);
  ASSERT_TRUE(ex.lock().value()->register_service("/svc", echo(), group(), endpoint_, "w"));
  ASSERT_TRUE(router_.recv());  // READY
  router_.send({"w", "client", "/other", "id", "x"});
  router_.send({"w", "client", "/svc", "id"});
  router_.send({"w", "client", "/svc", "id", "body"});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ex.spin_once(1s));
  EXPECT_EQ(router_.recv(), (RawFrames{"w", "client", "/svc", "id", "body"}));
}

TEST_F(FakeBackend, TheFirstHeartbeatFollowsReadyByOneIntervalAndStopSaysDisconnect) {
  auto ex = *SingleThreadedExecutor::with_context(context_);
  ex.lock().value()->set_heartbeat_ms(200);
  ASSERT_TRUE(ex.lock().value()->register_service("/hb", echo(), group(), endpoint_, "w"));
  ASSERT_TRUE(router_.recv());
  const auto ready_at = std::chrono::steady_clock::now();
  std::optional<RawFrames> heartbeat;
  while (!heartbeat && std::chrono::steady_clock::now() - ready_at < 5s) {
    ASSERT_TRUE(ex.spin_once(10ms));
    heartbeat = router_.recv(0ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - ready_at, 200ms);
  EXPECT_EQ(heartbeat, (RawFrames{"w", "HEARTBEAT", "/hb"}));
  ASSERT_TRUE(ex.stop());
  EXPECT_EQ(router_.recv(), (RawFrames{"w", "DISCONNECT", "/hb"}));
}

}  // namespace
}  // namespace korvane::runtime
