#include "runtime/callback_owner.hpp"

#include <algorithm>
#include <vector>

namespace korvane::runtime {
namespace {

// The owners whose callbacks run on this thread right now, innermost last.
thread_local std::vector<const void*> t_running;

}  // namespace

CallbackOwner::CallbackOwner() : state_(std::make_shared<State>()) {}

CallbackOwner::Entry::Entry(State& state) : state_(&state) {
  // Counted before the flag is read, and close() sets the flag before it
  // reads the count: either this run sees the owner closed, or close() sees
  // this run and waits for it.
  state.running.fetch_add(1, std::memory_order_seq_cst);
  if (state.closed.load(std::memory_order_seq_cst)) {
    state.running.fetch_sub(1, std::memory_order_seq_cst);
    state.running.notify_all();
    state_ = nullptr;
    return;
  }
  t_running.push_back(state_);
}

CallbackOwner::Entry::~Entry() {
  if (!state_) return;
  t_running.pop_back();
  state_->running.fetch_sub(1, std::memory_order_seq_cst);
  state_->running.notify_all();
}

void CallbackOwner::close() const {
  if (!state_) return;  // moved from
  state_->closed.store(true, std::memory_order_seq_cst);
  const auto mine = static_cast<int>(std::count(t_running.begin(), t_running.end(), state_.get()));
  for (int now = state_->running.load(std::memory_order_seq_cst); now > mine;
       now = state_->running.load(std::memory_order_seq_cst)) {
    state_->running.wait(now, std::memory_order_seq_cst);
  }
}

}  // namespace korvane::runtime
