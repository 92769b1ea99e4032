// CPU that a single-threaded executor spends on its timers, against a bare
// libzmq loop that wakes as often, in the same run:
//   - bare: one thread polls an idle socket with a time-out of one period;
//   - executor: one thread spins an executor that holds one timer of that
//     period and nothing else.
// Both are measured by the CPU clock of their own thread, per second of
// wall time, for a 1 ms and a 10 ms period; the rounds alternate and the
// medians are shown. The executor must stay within 5% of one core for the
// 1 ms timer.
//
//   timer_cpu [seconds per run] [rounds]
//   defaults: 2 s per run, 5 rounds
#include <fmt/format.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bench_support.hpp"
#include "runtime/executor.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace korvane;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The value, or the end of the program with "{what}: {error}".
template <class T>
T or_die(std::expected<T, errors::BusError> result, std::string_view what) {
  if (!result) bench::die(fmt::format("{}: {}", what, result.error().to_string()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Run {
  double cpu_share = 0;   // of one core, per second of wall time
  double wakes_per_s = 0;  // firings (executor) or poll returns (bare)
};

Run bare_run(std::chrono::milliseconds period, std::chrono::duration<double> length) {
  zmq::context_t context;
  zmq::socket_t idle(context, zmq::socket_type::pair);
  idle.set(zmq::sockopt::linger, 0);
  idle.bind("inproc://idle");
  Run run;
  std::thread([&] {
    std::uint64_t wakes = 0;
    const double cpu0 = thread_cpu_seconds();
    const auto began = Clock::now();
    zmq_pollitem_t item{idle.handle(), 0, ZMQ_POLLIN, 0};
    while (Clock::now() - began < length) {
      zmq_poll(&item, 1, static_cast<long>(period.count()));
      ++wakes;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();
    run.cpu_share = (thread_cpu_seconds() - cpu0) / wall;
    run.wakes_per_s = static_cast<double>(wakes) / wall;
  }).join();
  return run;
}

Run executor_run(std::chrono::milliseconds period, std::chrono::duration<double> length) {
  auto executor = or_die(runtime::SingleThreadedExecutor::create(), "executor");
  std::atomic<std::uint64_t> fired{0};
  or_die(executor.lock().value()->create_timer(
                    period, runtime::make_timer_callback([&] { fired.fetch_add(1, std::memory_order_relaxed); }),
                    runtime::CallbackGroup(runtime::CallbackGroupType::MutuallyExclusive)),
                "create_timer");
  const auto running = executor.lock().value()->running();
  Run run;
  std::thread spinner([&] {
    const double cpu0 = thread_cpu_seconds();
    const auto began = Clock::now();
    or_die(executor.spin(), "spin");
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();
    run.cpu_share = (thread_cpu_seconds() - cpu0) / wall;
    run.wakes_per_s = static_cast<double>(fired.load()) / wall;
  });
  while (!running->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(length);
  running->request_stop();
  spinner.join();
  (void)executor.stop();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  bench::die_prefix = "timer_cpu: ";
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (seconds <= 0 || rounds <= 0) bench::die("usage: timer_cpu [seconds per run] [rounds]");
  const std::chrono::duration<double> length(seconds);
  fmt::print("single-threaded executor with one timer, {} rounds of {:.1f} s per side\n", rounds, seconds);
  bool met = true;
  for (const auto period : {std::chrono::milliseconds(1), std::chrono::milliseconds(10)}) {
    std::vector<double> bare_cpu, exec_cpu, exec_rate;
    for (int r = 0; r < rounds; ++r) {
      const Run bare = bare_run(period, length);
      const Run exec = executor_run(period, length);
      bare_cpu.push_back(bare.cpu_share);
      exec_cpu.push_back(exec.cpu_share);
      exec_rate.push_back(exec.wakes_per_s);
      fmt::print("  {:>2} ms round {}: bare poll {:5.2f}% of a core ({:6.0f} wakes/s)   executor {:5.2f}% ({:6.0f} "
                 "firings/s)\n",
                 period.count(), r, 100 * bare.cpu_share, bare.wakes_per_s, 100 * exec.cpu_share,
                 exec.wakes_per_s);
    }
    const double cpu = median(exec_cpu);
    const bool ok = period.count() != 1 || cpu <= 0.05;
    met = met && ok;
    fmt::print("{:>2} ms timer: executor {:.2f}% of one core (bare poll {:.2f}%), {:.0f} firings/s of {:.0f}{}\n",
               period.count(), 100 * cpu, 100 * median(bare_cpu), median(exec_rate), 1000.0 / period.count(),
               period.count() == 1 ? (ok ? "  (need <= 5%: ok)" : "  (need <= 5%: MISSED)") : "");
  }
  return met ? 0 : 1;
}
