// CallbackOwner: the callbacks of one node, which end with it. Every
// callback the node registers is guarded: once the owner is closed a
// guarded callback does nothing, whatever still holds it (a job queued on a
// pool, a round that collected it, a goal thread), and close() returns only
// when no guarded callback runs any more. A callback that closes its own
// owner (the node destroyed from inside its callback) cannot wait for
// itself: close() waits for the others, and that one finishes after it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace korvane::runtime {

class CallbackOwner {
 public:
  CallbackOwner();

  // `callback` wrapped by the rule above; a closed owner's service or action
  // handler returns an empty body, which no server is left to send.
  template <class R, class... Args>
  std::shared_ptr<const std::function<R(Args...)>> guard(std::shared_ptr<const std::function<R(Args...)>> callback) const {
    return std::make_shared<const std::function<R(Args...)>>(
        [state = state_, callback = std::move(callback)](Args... args) -> R {
          const Entry entry(*state);
          if (!entry.entered()) return R();
          return (*callback)(std::forward<Args>(args)...);
        });
  }

  void close() const;

 private:
  struct State {
    std::atomic<bool> closed{false};
    std::atomic<int> running{0};
  };
  // One run of a guarded callback on this thread.
  class Entry {
   public:
    explicit Entry(State& state);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    bool entered() const { return state_ != nullptr; }

   private:
    State* state_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace korvane::runtime
