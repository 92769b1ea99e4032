#include "python_api/spin.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/callback_batch.hpp"

namespace korvane::python_api::spin {
namespace {

using errors::BusError;

// The executors whose watched spin this thread runs: a callback of one that
// spins it again would wait for its own round.
thread_local std::vector<const runtime::RunFlag*> t_spinning;

// The rounds are spin_once's, the refusal a spin's.
BusError as_spin_refusal(const BusError& refused) {
  constexpr std::string_view kOnce = "spin_once()";
  const std::string text = refused.to_string();
  if (!text.starts_with(kOnce)) return refused;
  return BusError::protocol("spin()" + text.substr(kOnce.size()));
}

// What ExecutorHandle::spin refuses before it begins.
std::expected<std::shared_ptr<runtime::RunFlag>, BusError> begin(const runtime::ExecutorHandle& handle) {
  auto guard = handle.lock();
  if (!guard) return std::unexpected(guard.error());
  if ((*guard)->closed()) return std::unexpected(BusError::closed());
  if ((*guard)->started()) return std::unexpected(BusError::protocol("spin() cannot run while start() is active"));
  std::shared_ptr<runtime::RunFlag> running = (*guard)->running();
  if (std::ranges::find(t_spinning, running.get()) != t_spinning.end()) {
    return std::unexpected(BusError::protocol("spin() cannot run inside a callback of its executor's round"));
  }
  if (auto prepared = (*guard)->prepare_for_spin(); !prepared) return std::unexpected(prepared.error());
  return running;
}

}  // namespace

std::expected<void, BusError> executor(const runtime::ExecutorHandle& handle, util::SignalWatch& watch) {
  if (!watch.watching()) return handle.spin();
  auto running = begin(handle);
  if (!running) return std::unexpected(running.error());
  runtime::RunFlag& flag = **running;
  if (!flag.begin()) return {};
  t_spinning.push_back(&flag);
  std::expected<void, BusError> outcome;
  bool first = true;
  // One batch of callbacks for every round, as an unwatched spin has.
  const runtime::CallbackBatch batch;
  while (flag.is_running()) {
    auto worked = handle.spin_once();
    if (!worked) {
      // Closed or started meanwhile ends a spin quietly; a round refused at
      // once is the spin's refusal, and the run it began ends with it.
      if (first) {
        outcome = std::unexpected(as_spin_refusal(worked.error()));
        flag.request_stop();
      }
      break;
    }
    first = false;
    if (!watch.go_on()) flag.request_stop();
  }
  t_spinning.pop_back();
  flag.take_stop();
  return outcome;
}

std::expected<void, BusError> wait(const runtime::ExecutorHandle& handle, util::SignalWatch& watch) {
  if (!watch.watching()) return handle.wait();
  std::shared_ptr<runtime::RunFlag> running;
  {
    auto guard = handle.lock();
    if (!guard) return std::unexpected(guard.error());
    running = (*guard)->running();
  }
  while (running->is_running()) {
    std::this_thread::sleep_for(util::SignalWatch::kEvery);
    if (!watch.go_on()) return {};
  }
  return handle.wait();
}

std::expected<void, BusError> ws(runtime::ws_runtime::WsRuntime& runtime, util::SignalWatch& watch) {
  if (!watch.watching()) return runtime.spin();
  return runtime.spin([&watch] { return watch.go_on(); });
}

}  // namespace korvane::python_api::spin
