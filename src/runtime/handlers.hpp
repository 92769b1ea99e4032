// The callables that user code hands to the runtime. Each is shared by
// reference count and may be called from any runtime thread; the identity of
// a callback is the identity of its shared object.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::runtime {

// Per-goal context of a live action handler.
struct ActionGoalContext {
  std::string goal_id;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  std::shared_ptr<const std::function<void(std::string_view body)>> feedback;

  bool cancel_requested() const { return cancel_flag->load(std::memory_order_acquire); }
  // Queues one FEEDBACK for this goal; callable from any thread, never fails.
  void publish_feedback(std::string_view body) const { (*feedback)(body); }
};

using TopicCallback = std::shared_ptr<const std::function<void(std::string_view payload)>>;
using TimerCallback = std::shared_ptr<const std::function<void()>>;
using ServiceHandler = std::shared_ptr<const std::function<std::string(std::string_view request)>>;
using LiveActionHandler =
    std::shared_ptr<const std::function<std::string(std::string_view goal, const ActionGoalContext& context)>>;
// (phase, body) pairs; phase "FEEDBACK" or "RESULT" in any letter case.
using BatchActionHandler =
    std::shared_ptr<const std::function<std::vector<std::pair<std::string, std::string>>(std::string_view goal)>>;

template <class F>
TopicCallback make_topic_callback(F f) {
  return std::make_shared<const std::function<void(std::string_view)>>(std::move(f));
}
template <class F>
TimerCallback make_timer_callback(F f) {
  return std::make_shared<const std::function<void()>>(std::move(f));
}
template <class F>
ServiceHandler make_service_handler(F f) {
  return std::make_shared<const std::function<std::string(std::string_view)>>(std::move(f));
}
template <class F>
LiveActionHandler make_live_action_handler(F f) {
  return std::make_shared<const std::function<std::string(std::string_view, const ActionGoalContext&)>>(
      std::move(f));
}
template <class F>
BatchActionHandler make_batch_action_handler(F f) {
  return std::make_shared<const std::function<std::vector<std::pair<std::string, std::string>>(std::string_view)>>(
      std::move(f));
}

}  // namespace korvane::runtime
