// An executor whose rounds are held up: by nobody spinning it for a while, by
// a loaded machine, or by a callback that waits on a service of the same
// executor. The broker drops workers whose heartbeats stop; they must come
// back by themselves once the rounds go on, and a call that waits on its own
// executor must end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "runtime/dispatch.hpp"
#include "runtime/executor.hpp"
#include "service_bus/client.hpp"
#include "support/callback_groups.hpp"
#include "support/service_bus_fixture.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using test_support::ServiceBusFixture;
using test_support::wait_until;

using test_support::exclusive;

ServiceHandler prefixed_echo() {
  return make_service_handler([](std::string_view request) { return "re:" + std::string(request); });
}

// Spins the executor on a thread of its own while it lives.
class Spinner {
 public:
  explicit Spinner(ExecutorHandle executor) : executor_(std::move(executor)) {
    thread_ = std::thread([this] {
      while (!done_) ASSERT_TRUE(executor_.spin_once(20ms));
    });
  }
  ~Spinner() {
    done_ = true;
    thread_.join();
  }

 private:
  ExecutorHandle executor_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The broker (heartbeat time-out 400 ms) drops a worker whose executor ran
// no round for a second; the worker's first round afterwards announces it
// again, on every transport, with nothing else to tell it.
TEST(ExecutorHeldRound, AWorkerDroppedWhileNoRoundRanAnnouncesItselfAtTheNextRound) {
  for (const char* transport : {"tcp", "ipc", "inproc"}) {
    SCOPED_TRACE(transport);
    ServiceBusFixture bus;
    auto ex = *SingleThreadedExecutor::with_context(bus.context());
    ex.lock().value()->set_heartbeat_ms(50);
    ASSERT_TRUE(ex.register_service("/late", prefixed_echo(), exclusive(), bus.backend(transport)));
    auto client = *service_bus::ServiceClient::with_context_hwm(bus.context(), bus.frontend(transport), 4, 4);
    {
      Spinner spinner(ex);
      ASSERT_EQ(client.call("/late", "one", std::nullopt, 5s), "re:one");
    }
    ASSERT_TRUE(bus.wait_workers("/late", 0, 5s));  // dropped: no round sent its heartbeats
    // One round, and nothing else, announces it.
    ASSERT_TRUE(ex.spin_once(0s));
    EXPECT_TRUE(bus.wait_workers("/late", 1, 5s));
    // A loaded machine may hold the spinner past the broker's time-out
    // again; the worker then comes back by itself, and a call answers.
    Spinner spinner(ex);
    EXPECT_TRUE(wait_until([&] { return client.call("/late", "two", std::nullopt, 5s) == "re:two"; }, 20s));
  }
}


// A round whose poll outlasts a heartbeat sends it and polls on for the rest
// of its time: spin_once(t) with nothing to do takes t, whatever the
// heartbeat interval (0 is taken as 1 ms, and 2^64 - 1 ms as never), and
// the worker stays known to the broker (heartbeat time-out 400 ms)
// meanwhile.
TEST(ExecutorHeldRound, SpinOnceWithNothingToDoWaitsItsWholeTimeWhateverTheHeartbeatInterval) {
  const std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
  for (const std::uint64_t interval : {std::uint64_t{50}, std::uint64_t{0}, never}) {
    SCOPED_TRACE(interval);
    ServiceBusFixture bus;
    auto ex = *SingleThreadedExecutor::with_context(bus.context());
    ex.lock().value()->set_heartbeat_ms(interval);
    ASSERT_TRUE(ex.register_service("/quiet", prefixed_echo(), exclusive(), bus.backend("inproc")));
    ASSERT_TRUE(bus.wait_workers("/quiet", 1));
    // A connection event that comes late may end one round early; the next
    // has nothing to do.
    bool waited_whole = false;
    for (int round = 0; round < 3 && !waited_whole; ++round) {
      const auto began = std::chrono::steady_clock::now();
      ASSERT_TRUE(ex.spin_once(1s));
      waited_whole = std::chrono::steady_clock::now() - began >= 1s;
    }
    EXPECT_TRUE(waited_whole);
    if (interval != never) {
      EXPECT_TRUE(bus.wait_workers("/quiet", 1, 0ms));
    }
  }
}

// A heartbeat late by one and a half intervals or more goes as "READY": the
// broker drops a worker silent for three (its default time-out of 7500 ms
// over the 2500 ms interval). Counting in whole milliseconds, the longest
// interval overflows nothing.
TEST(ExecutorHeldRound, AHeartbeatLateByOneAndAHalfIntervalsSaysReady) {
  using std::chrono::milliseconds;
  const milliseconds max = milliseconds::max();
  struct Case {
    milliseconds elapsed;
    milliseconds interval;
    bool ready;
  };
  const Case cases[] = {
      {2500ms, 2500ms, false},  {5000ms, 2500ms, false}, {6249ms, 2500ms, false}, {6250ms, 2500ms, true},
      {7600ms, 2500ms, true},   {max, 2500ms, true},     {300ms, 50ms, false},    {301ms, 50ms, true},
      {1000ms, 1ms, true},      {max, max, false},       {0ms, max, false},       {max - 1ms, max / 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heartbeat_says_ready(c.elapsed, c.interval), c.ready)
        << c.elapsed.count() << " ms after the last, every " << c.interval.count() << " ms";
  }
}

}  // namespace
}  // namespace korvane::runtime
