// RunFlag: the running flag of an executor or a WebSocket runtime, shared
// with every shutdown handle taken from it.
//
// A stop request is never lost: one made while nothing runs stays pending,
// and the next spin (or background start) takes it and ends before its first
// round. So a stop from another thread that lands just before a spin sets
// its flag still ends that spin. A run takes the request it ended on, so the
// run after it starts afresh.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvane::runtime {

class RunFlag {
 public:
  // True while a run goes on and no stop was requested since it began.
  bool is_running() const { return state_.load(std::memory_order_acquire) == kRunning; }

  // Ends the current run after its round, or the next one before it begins.
  void request_stop() { state_.store(kStopRequested, std::memory_order_seq_cst); }

  // A run begins: false, with the pending request taken, when a stop was
  // requested since the last run ended.
  bool begin() {
    std::uint8_t seen = kIdle;
    if (state_.compare_exchange_strong(seen, kRunning, std::memory_order_seq_cst)) return true;
    if (seen == kRunning) return true;
    take_stop();
    return false;
  }

  // Marks the flag running without beginning a run (a single poll round of a
  // WebSocket runtime): a pending request stays pending.
  void mark_running() {
    std::uint8_t seen = kIdle;
    state_.compare_exchange_strong(seen, kRunning, std::memory_order_seq_cst);
  }

  // The rounds ended: the request they ended on is taken. A flag still
  // running (the rounds ended for another reason) is left as it is.
  void take_stop() {
    std::uint8_t seen = kStopRequested;
    state_.compare_exchange_strong(seen, kIdle, std::memory_order_seq_cst);
  }

 private:
  static constexpr std::uint8_t kIdle = 0;
  static constexpr std::uint8_t kRunning = 1;
  static constexpr std::uint8_t kStopRequested = 2;

  std::atomic<std::uint8_t> state_{kIdle};
};

}  // namespace korvane::runtime
