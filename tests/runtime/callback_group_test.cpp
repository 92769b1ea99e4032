/*
 * Exercises the worker pool and the callback groups that decide which jobs may overlap on it. Many
 * of the tests have their jobs report to a Concurrency counter and then assert on the peak, the
 * order or the flags recorded: exclusive jobs run singly and in order, reentrant ones fill the
 * pool, separate groups overlap. The others cover group ids and what happens when the last copy of
 * a pool goes. Jobs that capture locals by reference have to finish before those locals do.
 */
#include "runtime/callback_group.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/worker_pool.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;

// Counts how many jobs run at once and remembers the highest count; a job
// can hold until a given number run together.
class Concurrency {
 public:
  // The count and its peak change under one lock, so even a very short overlap is recorded.
  void enter() {
    std::lock_guard lock(mu_);
    ++now_;
    peak_ = std::max(peak_, now_);
    cv_.notify_all();
  }
  void leave() {
    std::lock_guard lock(mu_);
    --now_;
    ++done_;
    cv_.notify_all();
  }
  // Returns false on timeout instead of failing the test, so a job can use it to hold for others
  // without hanging when they never come.
  bool wait_reached(int n, std::chrono::milliseconds timeout = 200ms) {
    std::unique_lock lock(mu_);
    // The peak, not the current count: the first to see n leaves at once.
    return cv_.wait_for(lock, timeout, [&] { return peak_ >= n; });
  }
  // Counts calls of leave(), which happen inside the jobs. When this returns true, the last job
  // may still be on its way out of its worker and its group.
  bool wait_done(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_ >= n; });
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int now_ = 0;
  int peak_ = 0;
  int done_ = 0;
};

// Linux limits a thread name to 15 bytes plus the terminating null, hence the 16.
std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

WorkerPool make_pool(std::size_t n) {
  auto pool = WorkerPool::create(n);
  EXPECT_TRUE(pool.has_value());
  return std::move(*pool);
}

// Each worker's name keeps its index within Linux's 15 bytes.
TEST(WorkerPool, StartsTheRequestedThreadsAndZeroMeansOne) {
  struct Row {
    std::size_t requested;
    std::size_t threads;
    std::set<std::string> names;
  };
  for (const Row& row : {Row{0, 1, {"korv-wrk-0"}}, Row{3, 3, {"korv-wrk-0", "korv-wrk-1", "korv-wrk-2"}}}) {
    SCOPED_TRACE(row.requested);
    auto pool = make_pool(row.requested);
    EXPECT_EQ(pool.thread_count(), row.threads);
    const int n = static_cast<int>(row.threads);
    Concurrency c;
    std::mutex mu;
    std::set<std::thread::id> ids;
    std::set<std::string> names;
    for (int i = 0; i < n; ++i) {
      pool.submit([&, n] {
        c.enter();
        {
          std::lock_guard lock(mu);
          ids.insert(std::this_thread::get_id());
          names.insert(current_thread_name());
        }
        c.wait_reached(n, 5s);  // every worker holds one job at once
        c.leave();
      });
    }
    ASSERT_TRUE(c.wait_done(n));
    // The set drops repeated ids, so the size matches only if each job ran on a thread of its own.
    EXPECT_EQ(ids.size(), row.threads);
    EXPECT_EQ(names, row.names);
  }
}

TEST(CallbackGroup, WithoutPoolRunsTheJobInsideRunEvenWhileTheGroupIsBusyElsewhere) {
  CallbackGroup group(CallbackGroupType::MutuallyExclusive);
  auto pool = make_pool(1);
  std::atomic<bool> release{false};
  Concurrency c;
  group.run(pool, [&] {
    c.enter();
    while (!release) std::this_thread::yield();
    c.leave();
  });
  ASSERT_TRUE(c.wait_reached(1, 5s));
  bool ran = false;
  // The first job spins until release is set further down, so a call that queued behind it would
  // leave ran false here. ran can be a plain bool because the job runs on this thread before run()
  // returns.
  group.run(std::nullopt, [&] { ran = true; });
  EXPECT_TRUE(ran);
  release = true;
  ASSERT_TRUE(c.wait_done(1));
}

TEST(CallbackGroup, ExclusiveJobsRunOneAtATimeInSubmissionOrder) {
  auto pool = make_pool(4);
  CallbackGroup group(CallbackGroupType::MutuallyExclusive);
  Concurrency c;
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 10; ++i) {
    group.run(pool, [&, i] {
      c.enter();
      std::this_thread::sleep_for(2ms);  // widens any overlap so it would show
      {
        // Exclusive jobs should not need this lock; it keeps the vector intact if they do overlap,
        // so that the test fails on its expectations.
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      c.leave();
    });
  }
  ASSERT_TRUE(c.wait_done(10));
  EXPECT_EQ(c.peak(), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Each job holds until four have been inside together, so the peak gets to 4, and a pool of four
// threads cannot take it higher. Later jobs see the peak already reached and leave at once.
TEST(CallbackGroup, ReentrantJobsRunUpToThePoolSizeAtOnce) {
  auto pool = make_pool(4);
  CallbackGroup group(CallbackGroupType::Reentrant);
  Concurrency c;
  for (int i = 0; i < 10; ++i) {
    group.run(pool, [&] {
      c.enter();
      c.wait_reached(4);
      c.leave();
    });
  }
  ASSERT_TRUE(c.wait_done(10));
  EXPECT_EQ(c.peak(), 4);
}

TEST(CallbackGroup, TwoExclusiveGroupsRunAtTheSameTime) {
  auto pool = make_pool(2);
  CallbackGroup a(CallbackGroupType::MutuallyExclusive);
  CallbackGroup b(CallbackGroupType::MutuallyExclusive);
  Concurrency c;
  // Each job waits for the other to enter. If one group held back the other, the first job would
  // time out after 5 s and the peak would stay at 1.
  const auto job = [&] {
    c.enter();
    c.wait_reached(2, 5s);
    c.leave();
  };
  a.run(pool, job);
  b.run(pool, job);
  ASSERT_TRUE(c.wait_done(2));
  EXPECT_EQ(c.peak(), 2);
}

TEST(CallbackGroup, ExclusiveJobWaitsForTheRunningOneEvenWithIdleWorkers) {
  auto pool = make_pool(3);
  CallbackGroup group(CallbackGroupType::MutuallyExclusive);
  std::atomic<bool> release{false};
  std::atomic<bool> first_done{false};
  std::atomic<bool> second_saw_first_done{false};
  Concurrency c;
  group.run(pool, [&] {
    c.enter();
    while (!release) std::this_thread::yield();
    first_done = true;
    c.leave();
  });
  ASSERT_TRUE(c.wait_reached(1, 5s));
  group.run(pool, [&] {
    // Read before anything else in the job, so a start that came too early is caught even if the
    // first job ends a moment later.
    second_saw_first_done = first_done.load();
    c.enter();
    c.leave();
  });
  EXPECT_TRUE(group.busy());
  release = true;
  ASSERT_TRUE(c.wait_done(2));
  EXPECT_TRUE(second_saw_first_done);
}

TEST(CallbackGroup, AThrowingJobLeavesItsWorkerAndItsGroupRunning) {
  // With a single worker, an exception that ended its thread would leave nobody to run the later
  // jobs, and wait_done() would time out.
  auto pool = make_pool(1);
  CallbackGroup exclusive(CallbackGroupType::MutuallyExclusive);
  CallbackGroup reentrant(CallbackGroupType::Reentrant);
  Concurrency c;
  exclusive.run(pool, [] { throw std::runtime_error("boom"); });
  exclusive.run(pool, [&] {
    c.enter();
    c.leave();
  });
  // An int does not derive from std::exception, so only a catch-all handler stops it.
  reentrant.run(pool, [] { throw 42; });
  reentrant.run(pool, [&] {
    c.enter();
    c.leave();
  });
  ASSERT_TRUE(c.wait_done(2));
  ASSERT_TRUE(c.wait_done(2));
  // wait_done() can return while the last job is still leaving its group, so busy() gets up to
  // about a second to turn false.
  for (int i = 0; i < 100 && exclusive.busy(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(exclusive.busy());
}

TEST(WorkerPool, ReleasingTheLastCopyRunsQueuedJobsFirst) {
  std::atomic<int> ran{0};
  {
    auto pool = make_pool(1);
    for (int i = 0; i < 20; ++i) {
      pool.submit([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
    }
  }
  // Nothing waits for the jobs explicitly: the count is 20 only if dropping the pool at the end of
  // the scope ran all that was queued.
  EXPECT_EQ(ran.load(), 20);
}

TEST(WorkerPool, ReleasingTheLastCopyOnAPoolThreadDoesNotWaitForItself) {
  // Both flags are shared with the job because nothing here joins the worker, which may still hold
  // them when the test returns.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  {
    auto pool = make_pool(2);
    // The job holds a copy of its own pool; once this scope drops ours,
    // that copy is the last one and goes on the worker thread.
    pool.submit([done, release, held = pool]() mutable {
      while (!*release) std::this_thread::yield();
      { [[maybe_unused]] auto last = std::move(held); }
      // Reached only once dropping the last copy has returned, so a worker that waited for itself
      // would never set this.
      done->store(true);
    });
  }
  release->store(true);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!*done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done->load());
}

// An exclusive group's queued jobs do not keep the pool running: releasing
// its last copy waits for the group's running job and runs the ones queued
// behind it before it returns, so no callback runs after the pool is gone.
TEST(CallbackGroup, ReleasingThePoolRunsAnExclusiveGroupsQueuedJobsBeforeItReturns) {
  constexpr int kQueued = 5;
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  std::atomic<int> ran_when_released{-1};
  std::atomic<bool> released{false};
  std::thread dropper;
  {
    auto pool = make_pool(2);
    // This handle goes out of scope while its first job still spins and the others are queued, so
    // they have to run without it.
    CallbackGroup group(CallbackGroupType::MutuallyExclusive);
    group.run(pool, [&] {
      while (!release) std::this_thread::yield();
      ++ran;
    });
    for (int i = 0; i < kQueued; ++i) group.run(pool, [&] { ++ran; });
    // The pool is moved in so that the drop happens on this thread. Dropped on the test's own
    // thread, it would wait for a job that only the test can release, and neither would go on.
    dropper = std::thread([&, last = std::move(pool)]() mutable {
      { [[maybe_unused]] auto dropped = std::move(last); }
      ran_when_released = ran.load();
      released = true;
    });
  }
  // The first job goes on once the release has had every chance to return
  // early; the test passes however long that takes.
  const auto early = std::chrono::steady_clock::now() + 200ms;
  while (!released && std::chrono::steady_clock::now() < early) std::this_thread::sleep_for(1ms);
  release = true;
  dropper.join();
  // The running job and the five queued ones make 6, read right after the drop returned.
  EXPECT_EQ(ran_when_released.load(), kQueued + 1);
}

TEST(CallbackGroup, IdsIncreaseByOneAcrossGroups) {
  CallbackGroup a(CallbackGroupType::MutuallyExclusive);
  CallbackGroup b(CallbackGroupType::Reentrant);
  CallbackGroup c(CallbackGroupType::MutuallyExclusive);
  // Both kinds of group draw on the same counter. The exact step of one holds only while no other
  // thread creates groups.
  EXPECT_EQ(b.id(), a.id() + 1);
  EXPECT_EQ(c.id(), b.id() + 1);
  EXPECT_EQ(b.kind(), CallbackGroupType::Reentrant);
}

}  // namespace
}  // namespace korvane::runtime
