// ServiceWorker and WorkerThread against a raw ROUTER playing the backend.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "service_bus/worker.hpp"
#include "service_bus/worker_thread.hpp"
#include "support/log_capture.hpp"
#include "support/raw_peer.hpp"

namespace korvane::service_bus {
namespace {

using common::log::Level;
using test_support::LogCapture;
using test_support::RawFrames;
using test_support::RawPeer;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "korvane::service_bus::worker";

// The order of the members matters: endpoint is initialised by binding router, which must exist by
// then. Port 0 lets the system pick a free port, and bind returns the address the worker then
// connects to.
struct FakeBackend {
  RawPeer router{zmq::socket_type::router};
  std::string endpoint = router.bind("tcp://127.0.0.1:0");
};

// The default interval of 60 s keeps heartbeats out of tests that expect an exact next message.
// Passing no identity makes the worker choose its own, which the tests read back through
// identity().
ServiceWorker make_worker(const FakeBackend& backend, ServiceHandler handler, std::uint64_t heartbeat_ms = 60'000) {
  auto worker = ServiceWorker::with_hwm("svc", std::move(handler), backend.endpoint, std::nullopt, heartbeat_ms, 4, 4);
  EXPECT_TRUE(worker) << worker.error().to_string();
  return std::move(*worker);
}

std::string echo(std::string_view in) { return "re:" + std::string(in); }

TEST(ServiceWorkerTest, AnnouncesItselfWithADefaultIdentityAndAnswersInTheRequestsEnvelope) {
  FakeBackend backend;
  auto worker = make_worker(backend, echo);
  EXPECT_TRUE(worker.identity().starts_with("worker-"));
  // Seven characters of "worker-" and eight hex digits make 15. The search on the next line starts
  // at index 7, just past the prefix, and finding nothing means that the rest is lower-case hex.
  EXPECT_EQ(worker.identity().size(), 15u);
  EXPECT_EQ(worker.identity().find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_EQ(backend.router.recv(), (RawFrames{worker.identity(), "READY", "svc"}));

  // The ROUTER strips the first frame to choose the connection, so the worker sees the four frames
  // client, svc, r1, body. Its answer comes back with the identity put in front again.
  backend.router.send({worker.identity(), "client", "svc", "r1", "body"});
  EXPECT_EQ(worker.serve_once(5000), true);
  EXPECT_EQ(backend.router.recv(), (RawFrames{worker.identity(), "client", "svc", "r1", "re:body"}));
  // False means that no message was there within the time-out, here zero; it is not an error.
  EXPECT_EQ(worker.serve_once(0), false);
}

TEST(ServiceWorkerTest, MisaddressedOrMisshapenMessagesAreWarnedAboutAndNotAnswered) {
  struct Row {
    RawFrames frames;
    std::string warning;
  };
  // The first row has the right four frames but names another service; the second names the right
  // service but has three frames. Each takes its own path to a warning.
  for (const Row& row : {Row{{"client", "other", "r", "b"}, "ignored request for service \"other\""},
                         Row{{"client", "svc", "r"}, "ignored frame with count 3"}}) {
    SCOPED_TRACE(row.warning);
    LogCapture logs(Level::Warn);
    FakeBackend backend;
    auto worker = make_worker(backend, echo);
    // Taking READY first shows that the ROUTER has met this identity. A ROUTER by default silently
    // drops a message addressed to a peer it does not know yet.
    ASSERT_TRUE(backend.router.recv());
    RawFrames addressed = row.frames;
    addressed.insert(addressed.begin(), worker.identity());
    backend.router.send(addressed);
    // True says that a message was taken off the socket, even though the handler was not called
    // for it.
    EXPECT_EQ(worker.serve_once(5000), true);
    EXPECT_TRUE(logs.find(LogCapture::line(Level::Warn, std::string(kTarget), row.warning)));
    // Nothing was sent back: the next thing the backend sees is the goodbye.
    worker.close();
    EXPECT_EQ(backend.router.recv(), (RawFrames{worker.identity(), "DISCONNECT", "svc"}));
  }
}

TEST(ServiceWorkerTest, HeartbeatIsSentOnceTheIntervalHasPassed) {
  FakeBackend backend;
  auto worker = make_worker(backend, echo, 50);
  // Read after construction, by which time READY has been sent, so the loop runs for at least the
  // full 50 ms from then. The zero-wait call after it gives the worker one more round in which to
  // send a heartbeat that has fallen due.
  const auto ready_at = Clock::now();
  ASSERT_TRUE(backend.router.recv());
  while (Clock::now() - ready_at < std::chrono::milliseconds(50)) (void)worker.serve_once(10);
  (void)worker.serve_once(0);
  EXPECT_EQ(backend.router.recv(), (RawFrames{worker.identity(), "HEARTBEAT", "svc"}));
}

// 2^64 - 1 ms is as long as the clock can count: no heartbeat ever falls due.
TEST(ServiceWorkerTest, TheLongestHeartbeatIntervalNeverFallsDue) {
  FakeBackend backend;
  auto worker = make_worker(backend, echo, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(backend.router.recv());
  // Five quiet rounds give a wrongly computed due time the chance to show. If adding the interval
  // wrapped round into the past, a HEARTBEAT would arrive ahead of the DISCONNECT expected below.
  for (int round = 0; round < 5; ++round) EXPECT_EQ(worker.serve_once(1), false);
  worker.close();
  EXPECT_EQ(backend.router.recv(), (RawFrames{worker.identity(), "DISCONNECT", "svc"}));
}

TEST(ServiceWorkerTest, CloseSaysGoodbyeOnceAndAClosedWorkerServesNothing) {
  FakeBackend backend;
  {
    auto worker = make_worker(backend, echo);
    ASSERT_TRUE(backend.router.recv());
    worker.close();
    // The second close must do nothing, and serving after it gives false rather than an error.
    worker.close();
    EXPECT_EQ(worker.serve_once(0), false);
    EXPECT_EQ(backend.router.recv(), (RawFrames{worker.identity(), "DISCONNECT", "svc"}));
  }
  // The worker has been destroyed by now, so silence here covers the repeated close and the
  // destructor alike: neither sent a second DISCONNECT.
  EXPECT_FALSE(backend.router.recv(std::chrono::milliseconds(100)));
}

TEST(ServiceWorkerTest, ThrowingHandlerLeavesTheWorkerServing) {
  FakeBackend backend;
  auto worker = make_worker(backend, [](std::string_view in) -> std::string {
    if (in == "boom") throw std::runtime_error("boom");
    return "fine";
  });
  ASSERT_TRUE(backend.router.recv());
  backend.router.send({worker.identity(), "c", "svc", "r1", "boom"});
  // A request whose handler throws still counts as served, but gets no reply: the first message
  // the backend receives below is the answer to r2, not one to r1.
  EXPECT_EQ(worker.serve_once(5000), true);
  backend.router.send({worker.identity(), "c", "svc", "r2", "ok"});
  EXPECT_EQ(worker.serve_once(5000), true);
  EXPECT_EQ(backend.router.recv(), (RawFrames{worker.identity(), "c", "svc", "r2", "fine"}));
}

TEST(WorkerThreadTest, ServesUntilStoppedAndSaysGoodbyeBeforeTheThreadEnds) {
  FakeBackend backend;
  auto thread = WorkerThread::spawn_service("svc", backend.endpoint, echo);
  auto ready = backend.router.recv();
  ASSERT_TRUE(ready);
  // The worker lives inside the thread, so its identity is learned from the first frame of its
  // READY.
  const std::string identity = (*ready)[0];
  backend.router.send({identity, "c", "svc", "r", "x"});
  EXPECT_EQ(backend.router.recv(), (RawFrames{identity, "c", "svc", "r", "re:x"}));

  const auto start = Clock::now();
  std::move(thread).stop();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  // The thread's worker runs on its own heartbeat interval, so a heartbeat may come before the
  // goodbye and is skipped. The size test must come first, as it guards f[1].
  EXPECT_EQ(backend.router.recv_until([](const RawFrames& f) { return f.size() >= 2 && f[1] != "HEARTBEAT"; }),
            (RawFrames{identity, "DISCONNECT", "svc"}));
}

// The worker's READY waits for a connection that never completes here (no
// broker ever binds the endpoint); a stop must still end the thread.
TEST(WorkerThreadTest, StopEndsAThreadStillWaitingForItsBroker) {
  // The process id keeps test programs running side by side from using the same path.
  const std::string nobody = "ipc:///tmp/korvane-no-broker-" + std::to_string(::getpid()) + ".ipc";
  auto thread = WorkerThread::spawn_service("svc", nobody, echo);
  // Shared, because a detached stopper may outlive this function and would still set the promise.
  auto stopped = std::make_shared<std::promise<void>>();
  // The stop runs on a thread of its own so that the test can give up waiting after 5 s if it
  // blocks.
  std::thread stopper([thread = std::move(thread), stopped]() mutable {
    std::move(thread).stop();
    stopped->set_value();
  });
  const bool ended = stopped->get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the worker thread did not stop";
  // A hung stopper is left behind rather than hanging the test program too.
  if (ended) stopper.join(); else stopper.detach();
}

TEST(WorkerThreadTest, StartupFailureIsLoggedAndEndsTheThread) {
  // The capture starts before the thread does, so the error cannot be logged unseen. The failure
  // happens on the worker's thread and spawn_service still returns, which is why the test waits
  // for the log entry.
  LogCapture logs(Level::Error);
  auto thread = WorkerThread::spawn_service("svc", "nope://x", echo);
  EXPECT_TRUE(logs.wait_for(
      [](const test_support::LogEntry& e) {
        return e.target == "korvane::worker_thread" &&
               e.message.starts_with("service worker startup failed: zmq error: ");
      },
      std::chrono::seconds(5)));
  // Stopping must also return for a thread whose startup has failed.
  std::move(thread).stop();
}

}  // namespace
}  // namespace korvane::service_bus
