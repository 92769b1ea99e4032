// The executor's states and refusals.
#include <gtest/gtest.h>
#include <pthread.h>

#include <ctime>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "runtime/executor.hpp"
#include "support/callback_groups.hpp"
#include "support/message_bus_fixture.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using errors::BusError;
using errors::BusErrorKind;

using test_support::exclusive;
TimerCallback noop_timer() { return make_timer_callback([] {}); }
// The common refusal of spin(), spin_once() and start() when there is nothing to run.
constexpr const char* kNothing = "nothing registered; connect_subscriber, register worker, or create_timer first";

// Gives "ok" for success, so a call that should have failed shows up as a plain text mismatch. The
// value itself is not read, so T may be void.
template <class T>
std::string error_text(const std::expected<T, BusError>& result) {
  return result ? std::string("ok") : result.error().to_string();
}

TEST(ExecutorState, AnExecutorWithNothingOrOnlyCancelledTimersRefusesToRun) {
  auto ex = *SingleThreadedExecutor::create();
  EXPECT_EQ(error_text(ex.spin()), kNothing);
  EXPECT_EQ(error_text(ex.spin_once(0s)), kNothing);
  EXPECT_EQ(error_text(ex.start()), kNothing);
  // The guard from lock() is a temporary: it lives until the end of the full statement, so the
  // executor is free again on the next line.
  auto id = *ex.lock().value()->create_timer(1s, noop_timer(), exclusive());
  ASSERT_TRUE(ex.lock().value()->cancel_timer(id));
  ASSERT_TRUE(ex.lock().value()->cancel_timer(id));  // again: still fine
  // A cancelled timer does not count as registered, so the refusal is the same as for an empty
  // executor.
  EXPECT_EQ(error_text(ex.spin_once(0s)), kNothing);
}

TEST(ExecutorState, SpinOnceWithZeroTimeoutReturnsAtOnceTellingWhetherATimerFired) {
  auto ex = *SingleThreadedExecutor::create();
  ASSERT_TRUE(ex.lock().value()->create_timer(1h, noop_timer(), exclusive()));
  const auto began = std::chrono::steady_clock::now();
  // The one-hour timer is registered but not due, so the result is false and not the refusal for
  // an empty executor.
  EXPECT_EQ(ex.spin_once(0s), false);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 200ms);
  int fired = 0;
  ASSERT_TRUE(ex.lock().value()->create_timer(1ms, make_timer_callback([&] { ++fired; }), exclusive()));
  // Longer than the 1 ms period, so the timer is already due when the next call polls without
  // waiting.
  std::this_thread::sleep_for(2ms);
  // Two periods may have passed by now, yet one round fires the timer once.
  EXPECT_EQ(ex.spin_once(0s), true);
  EXPECT_EQ(fired, 1);
}

TEST(ExecutorState, RegistrationFailuresCarryTheirTexts) {
  test::MessageBusFixture bus;
  auto ex = *SingleThreadedExecutor::with_context(bus.context());
  // This one guard is held for the rest of the test, and all calls go through it.
  auto g = *ex.lock();
  EXPECT_EQ(error_text(g->subscribe("/a", make_topic_callback([](std::string_view) {}), exclusive())),
            "connect_subscriber() before subscribe()");
  EXPECT_EQ(error_text(g->create_timer(0s, noop_timer(), exclusive())), "timer period must be greater than zero");
  // None of these ids was handed out. Each text names the kind of object and repeats the id given.
  EXPECT_EQ(error_text(g->cancel_timer(7)), "unknown timer id 7");
  EXPECT_EQ(error_text(g->destroy_subscription(3)), "unknown subscription id 3");
  EXPECT_EQ(error_text(g->destroy_service(4)), "unknown service id 4");
  EXPECT_EQ(error_text(g->destroy_action_server(5)), "unknown action server id 5");
  ASSERT_TRUE(g->connect_subscriber(bus.xpub(test::Transport::Tcp)));
  auto first = g->subscribe("/a", make_topic_callback([](std::string_view) {}), exclusive());
  auto second = g->subscribe("/a", make_topic_callback([](std::string_view) {}), exclusive());
  // Ids count from 1, and a second subscription to the same topic gets its own id. The comparison
  // also fails if the call returned an error.
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_TRUE(g->destroy_subscription(1));
  EXPECT_EQ(error_text(g->destroy_subscription(1)), "unknown subscription id 1");
  EXPECT_TRUE(g->destroy_subscription(2));
  // Nothing has to listen there: a ZeroMQ connect over TCP returns before a peer is reached. The
  // second connect is refused even though the endpoint is the same.
  ASSERT_TRUE(g->connect_action_client("tcp://127.0.0.1:1"));
  EXPECT_EQ(error_text(g->connect_action_client("tcp://127.0.0.1:1")), "action client already connected");
}

TEST(ExecutorState, WhileStartedTheLoopOperationsAreRefusedByName) {
  auto ex = *SingleThreadedExecutor::create();
  // Made before start(), both to give the executor something to run and to give the cancel_timer
  // row a real id, so that only the started state can refuse it.
  const auto timer = *ex.lock().value()->create_timer(1s, noop_timer(), exclusive());
  ASSERT_TRUE(ex.start());
  ASSERT_TRUE(ex.start());  // a second start does nothing
  EXPECT_EQ(error_text(ex.spin()), "spin() cannot run while start() is active");
  EXPECT_EQ(error_text(ex.spin_once(0s)), "spin_once() cannot run while start() is active");
  const auto cb = make_topic_callback([](std::string_view) {});
  const auto handler = make_service_handler([](std::string_view) { return std::string(); });
  const auto live = make_live_action_handler([](std::string_view, const ActionGoalContext&) { return std::string(); });
  const auto batch = make_batch_action_handler([](std::string_view) {
    return std::vector<std::pair<std::string, std::string>>{};
  });
  // The operation is both the trace label and the start of the expected text.
  struct Row {
    const char* operation;
    std::function<std::string()> call;
  };
  // The calls run in the loop below, not while the table is built. Several would fail on an idle
  // executor too, such as subscribe without a connected subscriber or destroy_service(1) with no
  // service. The expected text therefore also shows that the started state is checked before the
  // arguments.
  const Row rows[] = {
      {"subscribe", [&] { return error_text(ex.lock().value()->subscribe("/a", cb, exclusive())); }},
      {"destroy_subscription", [&] { return error_text(ex.lock().value()->destroy_subscription(1)); }},
      {"register_service", [&] { return error_text(ex.register_service("/s", handler, exclusive())); }},
      {"destroy_service", [&] { return error_text(ex.lock().value()->destroy_service(1)); }},
      {"register_action", [&] { return error_text(ex.register_action("/a", batch, exclusive())); }},
      {"register_action_live", [&] { return error_text(ex.register_action_live("/a", live, exclusive())); }},
      {"destroy_action_server", [&] { return error_text(ex.lock().value()->destroy_action_server(1)); }},
      {"create_timer", [&] { return error_text(ex.lock().value()->create_timer(1s, noop_timer(), exclusive())); }},
      {"cancel_timer", [&] { return error_text(ex.lock().value()->cancel_timer(timer)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    // For the first row this is "subscribe() cannot run while start() is active".
    EXPECT_EQ(row.call(), std::string(row.operation) + "() cannot run while start() is active");
  }
}

TEST(ExecutorState, AfterStopEveryOperationIsClosedAndStopAgainDoesNothing) {
  auto ex = *MultiThreadedExecutor::create(0);
  ASSERT_TRUE(ex.lock().value()->create_timer(1s, noop_timer(), exclusive()));
  ASSERT_TRUE(ex.start());
  ASSERT_TRUE(ex.stop());
  ASSERT_TRUE(ex.stop());
  // Waiting after the stop succeeds as well; only the operations below report the closed state.
  ASSERT_TRUE(ex.wait());
  const auto closed = BusError::closed().to_string();
  EXPECT_EQ(error_text(ex.spin()), closed);
  EXPECT_EQ(error_text(ex.spin_once(0s)), closed);
  EXPECT_EQ(error_text(ex.start()), closed);
  EXPECT_EQ(error_text(ex.lock().value()->create_timer(1s, noop_timer(), exclusive())), closed);
  // Closed is reported even when no endpoint is given.
  EXPECT_EQ(error_text(ex.lock().value()->connect_subscriber(std::nullopt)), closed);
  EXPECT_EQ(ex.spin().error().kind(), BusErrorKind::Closed);
}

TEST(ExecutorState, AStopRequestedBeforeSpinEndsItAndTheSpinAfterItRunsUntilTheNext) {
  auto ex = *SingleThreadedExecutor::create();
  // Kept outside the guard, so a stop can be requested later without taking the executor's lock,
  // from the timer callback too.
  auto running = ex.lock().value()->running();
  int rounds = 0;
  ASSERT_TRUE(ex.lock().value()->create_timer(1ms, make_timer_callback([&] {
    // The third firing asks for the stop, so the spin that runs ends with rounds at exactly 3.
    if (++rounds == 3) running->request_stop();
  }), exclusive()));
  running->request_stop();
  running->request_stop();  // twice: still one pending request
  EXPECT_FALSE(running->is_running());
  // Takes the pending request and returns before the timer fires. Had the two requests been
  // counted separately, the next spin would also end at once and rounds would stay 0.
  ASSERT_TRUE(ex.spin());
  EXPECT_EQ(rounds, 0);
  ASSERT_TRUE(ex.spin());  // the request was taken: this one runs
  EXPECT_EQ(rounds, 3);
  EXPECT_FALSE(running->is_running());
}

// A stop from another thread that lands while spin is still on its way in
// was forgotten once: spin then ran for ever.
TEST(ExecutorState, AStopRacingTheStartOfSpinIsNeverLost) {
  auto ex = *SingleThreadedExecutor::create();
  // Keeps spin from refusing an empty executor, while being too far off to fire during the test.
  ASSERT_TRUE(ex.lock().value()->create_timer(1h, noop_timer(), exclusive()));
  auto running = ex.lock().value()->running();
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> returned{false};
    std::thread spinner([&] {
      EXPECT_TRUE(ex.spin());
      returned = true;
    });
    // Nothing waits for the spinner first, so the request may land before spin() is entered, on
    // its way in, or once it is polling. Each case must end that spin. The executor is reused, so
    // every pass also needs the request of the pass before to have been used up.
    running->request_stop();
    const bool ended = test::wait_until([&] { return returned.load(); }, 10s);
    if (!ended) running->request_stop();  // so that the thread can be joined
    spinner.join();
    // Checked only after the join: a failed ASSERT returns from the test, and destroying a
    // joinable thread would end the process.
    ASSERT_TRUE(ended) << "spin " << i << " did not end on its stop request";
  }
}

TEST(ExecutorState, AStopRequestedBeforeStartEndsTheBackgroundRoundsAtOnce) {
  auto ex = *SingleThreadedExecutor::create();
  int rounds = 0;
  ASSERT_TRUE(ex.lock().value()->create_timer(1ms, make_timer_callback([&] { ++rounds; }), exclusive()));
  auto running = ex.lock().value()->running();
  running->request_stop();
  ASSERT_TRUE(ex.start());
  // Returns without a stop(), because the earlier request has already ended the background rounds.
  ASSERT_TRUE(ex.wait());
  EXPECT_EQ(rounds, 0);
  EXPECT_FALSE(running->is_running());
  // The rounds are over, but the executor still counts as started until stop() is called.
  EXPECT_EQ(error_text(ex.spin()), "spin() cannot run while start() is active");
  ASSERT_TRUE(ex.stop());
}

TEST(ExecutorState, AnotherThreadGetsTheLockWithoutWaitingForTheSpinningPoll) {
  auto ex = *SingleThreadedExecutor::create();
  const ExecutorHandle* handle = &ex;
  std::atomic<bool> spinning{false};
  // Declared ahead of the callback that reads it. The id is assigned before the spinner thread
  // starts, so the callback sees the final value.
  std::uint64_t once = 0;
  once = *ex.lock().value()->create_timer(1ms, make_timer_callback([&] {
    (void)handle->lock().value()->cancel_timer(once);
    // Set from inside a round, so seeing it proves that spin() is under way. With the 1 ms timer
    // cancelled, no timer is due soon and the polls become long ones.
    spinning = true;
  }), exclusive());
  ASSERT_TRUE(ex.lock().value()->create_timer(1h, noop_timer(), exclusive()));
  std::thread spinner([&] { ASSERT_TRUE(ex.spin()); });
  ASSERT_TRUE(test::wait_until([&] { return spinning.load(); }));
  // A poll without a due timer waits 250 ms a round; each lock must not.
  const auto began = std::chrono::steady_clock::now();
  // Waiting out a 250 ms poll for each of the 20 locks would take about 5 s, twice the limit
  // below.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ex.lock().value()->create_timer(1h, noop_timer(), exclusive()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
  ASSERT_TRUE(ex.stop());
  spinner.join();
}

// CPU time the thread has used so far.
std::chrono::nanoseconds cpu_time_of(std::thread& thread) {
  // The clock belongs to that one thread, so it has to be read before the thread is joined.
  clockid_t clock{};
  timespec ts{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// While one thread holds the executor and another waits for it, the
// spinning thread waits too: blocked, not yielding in a loop.
TEST(ExecutorState, ThreadsWaitingForTheExecutorUseNoCpu) {
  auto ex = *SingleThreadedExecutor::create();
  ASSERT_TRUE(ex.lock().value()->create_timer(1h, noop_timer(), exclusive()));
  std::thread spinner([&] { ASSERT_TRUE(ex.spin()); });
  // The spinner must be inside spin() before the holder takes the executor, or the measurement
  // could cover a thread that has not begun its rounds.
  ASSERT_TRUE(test::wait_until([&] { return ex.lock().value()->running()->is_running(); }));
  std::atomic<bool> held{false};
  // The guard is a named variable, so it is held through the sleep and released when the thread
  // function returns.
  std::thread holder([&] {
    auto guard = ex.lock();
    held = true;
    std::this_thread::sleep_for(1s);
  });
  ASSERT_TRUE(test::wait_until([&] { return held.load(); }));
  // The result is discarded, so this thread queues for the executor and gives it back as soon as
  // it gets it.
  std::thread waiter([&] { (void)ex.lock(); });
  // Taken while the holder still sleeps with the guard. The second reading follows holder.join(),
  // so the difference covers most of that second.
  const auto before = cpu_time_of(spinner);
  holder.join();
  const auto used = cpu_time_of(spinner) - before;
  waiter.join();
  // A thread that spun would have used a good part of a second, even on a
  // busy machine; a blocked one uses next to nothing.
  EXPECT_LT(used, 100ms);
  ASSERT_TRUE(ex.stop());
  spinner.join();
}

// Two threads asking for rounds at once: the second waits for the first
// round to end, its callbacks included, so callbacks of rounds never overlap.
TEST(ExecutorState, OneRoundAtATimeAlsoWhileTheRoundRunsItsCallbacks) {
  auto ex = *SingleThreadedExecutor::create();
  // inside counts the callbacks running now and most keeps its peak. They are atomic because the
  // callbacks run on both threads.
  std::atomic<int> inside{0}, most{0}, fired{0};
  ASSERT_TRUE(ex.lock().value()->create_timer(1ms, make_timer_callback([&] {
    // The increment includes this callback: alone it gives 1, and a second one entering before the
    // first leaves gives 2, which would fail the check on most.
    most = std::max(most.load(), ++inside);
    // Longer than the 1 ms period, so the timer is due again while this callback runs and an
    // overlapping round would have something to fire.
    std::this_thread::sleep_for(5ms);
    --inside;
    ++fired;
  }), exclusive()));
  // Both threads run this until 20 firings. The 10 s limit ends the loop if the rounds stall.
  const auto spin_rounds = [&] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (fired < 20 && std::chrono::steady_clock::now() < until) ASSERT_TRUE(ex.spin_once(5ms));
  };
  std::thread a(spin_rounds), b(spin_rounds);
  a.join();
  b.join();
  // More than 20 is possible: both threads can see 19 and each go on to run another round.
  EXPECT_GE(fired.load(), 20);
  EXPECT_EQ(most.load(), 1);
  ASSERT_TRUE(ex.stop());
}

// A callback of a round may start the executor: the round it runs in ends
// there, and the background thread takes over once that round is over.
// Asking for a round from inside a round's own callback is refused.
TEST(ExecutorState, StartFromARoundsCallbackHandsOverAndARoundInsideARoundIsRefused) {
  auto ex = *SingleThreadedExecutor::create();
  const ExecutorHandle* handle = &ex;
  std::atomic<int> fired{0};
  std::string nested;
  ASSERT_TRUE(ex.lock().value()->create_timer(1ms, make_timer_callback([&] {
    // Only the first firing does this. Later ones run on the background thread and just count.
    if (fired++ == 0) {
      // The refusal is stored and compared after the loop. This firing runs within the test
      // thread's own spin_once(), so the text is complete once that call returns.
      nested = error_text(handle->spin_once(0ms));
      // Unlike the nested spin_once(), start() is accepted here.
      EXPECT_TRUE(handle->start());
    }
  }), exclusive()));
  while (fired == 0) ASSERT_TRUE(ex.spin_once(10ms));
  EXPECT_EQ(nested, "spin_once() cannot run inside a callback of its executor's round");
  EXPECT_TRUE(test::wait_until([&] { return fired.load() > 3; }));  // the background thread fires it now
  EXPECT_EQ(error_text(ex.spin_once(0ms)), "spin_once() cannot run while start() is active");
  ASSERT_TRUE(ex.stop());
}

}  // namespace
}  // namespace korvane::runtime
