#include "runtime/nested_calls.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "service_bus/client.hpp"

namespace korvane::runtime {
namespace {

thread_local CallbackHold held_here;

struct Listed {
  CallbackHold hold;
  std::optional<Refusal> refusal;
};

// Every request is looked up here only while some call is listed.
struct Listing {
  std::atomic<int> count{0};
  std::mutex mutex;
  std::unordered_map<std::string, Listed> calls;
};

Listing& listing() {
  static Listing* const instance = new Listing;  // outlives every thread that may still ask
  return *instance;
}

// What keeps the worker at `place` from serving a call made under `hold`
// before the call returns, if anything does.
std::optional<WaitsOn> blocked_by(const CallbackHold& hold, const WorkerPlace& place) {
  if (hold.group != 0 && hold.group == place.group) return WaitsOn::Group;
  if (hold.round != nullptr && hold.round == place.round) return WaitsOn::Round;
  // Every thread of the pool runs a callback, the caller's among them.
  if (hold.pool != nullptr && place.pool != nullptr && hold.pool == place.pool->identity() &&
      place.pool->free_threads() == 0) {
    return WaitsOn::Round;
  }
  return std::nullopt;
}

}  // namespace

CallbackHoldMark::CallbackHoldMark(CallbackHold hold) : previous_(held_here) { held_here = hold; }

CallbackHoldMark::~CallbackHoldMark() { held_here = previous_; }

std::optional<CallbackHold> CallbackHoldMark::current() {
  CallbackHold hold = held_here;
  hold.pool = WorkerPool::of_this_thread();
  if (hold.round == nullptr && hold.group == 0 && hold.pool == nullptr) return std::nullopt;
  return hold;
}

NestedAttempt::NestedAttempt(CallbackHold hold) : request_id_(common::uuid_v4_simple()) {
  Listing& list = listing();
  std::lock_guard lock(list.mutex);
  list.calls.emplace(request_id_, Listed{hold, std::nullopt});
  list.count.fetch_add(1, std::memory_order_release);
}

NestedAttempt::~NestedAttempt() {
  Listing& list = listing();
  std::lock_guard lock(list.mutex);
  list.calls.erase(request_id_);
  list.count.fetch_sub(1, std::memory_order_release);
}

std::optional<Refusal> NestedAttempt::refusal() const {
  Listing& list = listing();
  std::lock_guard lock(list.mutex);
  return list.calls.at(request_id_).refusal;
}

bool refuse_nested_request(std::string_view request_id, const WorkerPlace& place, std::uint64_t worker) {
  Listing& list = listing();
  if (list.count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(list.mutex);
  const auto it = list.calls.find(std::string(request_id));
  if (it == list.calls.end()) return false;
  const auto waits_on = blocked_by(it->second.hold, place);
  if (waits_on) it->second.refusal = Refusal{worker, *waits_on};
  return waits_on.has_value();
}

namespace {

using Clock = std::chrono::steady_clock;

errors::BusError waits_on_itself(WaitsOn waits_on, std::string_view service) {
  if (waits_on == WaitsOn::Round) {
    return errors::BusError::protocol(fmt::format(
        "service '{}' waits on the round of this callback's own executor, which runs its server only after the "
        "callback returns",
        service));
  }
  return errors::BusError::protocol(fmt::format(
      "service '{}' waits on this callback's own mutually exclusive group, which runs its server only after the "
      "callback returns",
      service));
}

// How often each worker refused the call so far.
class Refusals {
 public:
  void count(std::uint64_t worker) {
    const auto it = std::find_if(counts_.begin(), counts_.end(), [&](const auto& c) { return c.first == worker; });
    if (it == counts_.end()) {
      counts_.emplace_back(worker, 1);
    } else {
      ++it->second;
    }
  }
  bool each_refused_enough() const {
    return std::all_of(counts_.begin(), counts_.end(), [](const auto& c) { return c.second >= kRefusalsEach; });
  }

 private:
  std::vector<std::pair<std::uint64_t, int>> counts_;
};

// `keep_waiting`, once it said no, says no for good: it may ask again only
// now and then, and say yes in between.
class Wanted {
 public:
  explicit Wanted(const std::function<bool()>& keep_waiting) : keep_waiting_(keep_waiting) {}
  bool still() {
    if (!cancelled_ && keep_waiting_ && !keep_waiting_()) cancelled_ = true;
    return !cancelled_;
  }
  bool cancelled() const { return cancelled_; }

 private:
  const std::function<bool()>& keep_waiting_;
  bool cancelled_ = false;
};

std::optional<std::chrono::nanoseconds> left_until(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return std::nullopt;
  return std::max<std::chrono::nanoseconds>(*deadline - Clock::now(), std::chrono::nanoseconds{});
}

}  // namespace

std::expected<std::string, errors::BusError> call_inside_callback(const CallbackHold& hold, std::string_view service,
                                                                  std::optional<std::chrono::nanoseconds> timeout,
                                                                  const std::function<bool()>& keep_waiting,
                                                                  const CallAttempt& attempt) {
  std::optional<Clock::time_point> deadline;
  if (timeout) {
    deadline = common::saturating_add(Clock::now(), std::chrono::duration_cast<Clock::duration>(
                                                         std::max(*timeout, std::chrono::nanoseconds{})));
  }
  const auto ran_out = [&] { return deadline && Clock::now() >= *deadline; };
  Wanted wanted(keep_waiting);
  Refusals refusals;
  for (;;) {
    if (!wanted.still()) return std::unexpected(errors::BusError::cancelled(std::string(service)));
    const NestedAttempt listed(hold);
    // The deadline ends the wait also where the attempt's own time-out
    // cannot say it (a "ws" call has none below a millisecond).
    auto answer = attempt(listed.request_id(), left_until(deadline), [&] {
      if (hold.keep_round != nullptr) (*hold.keep_round)(service);
      return !ran_out() && wanted.still();
    });
    const auto refusal = listed.refusal();
    if (wanted.cancelled()) return refusal ? std::unexpected(errors::BusError::cancelled(std::string(service))) : answer;
    if (!refusal && answer) return answer;
    // The attempt's own time-out is what was left of the call's.
    if (ran_out()) return std::unexpected(service_bus::ServiceClient::timed_out(service, *timeout));
    if (!refusal) return answer;
    refusals.count(refusal->worker);
    if (refusals.each_refused_enough()) return std::unexpected(waits_on_itself(refusal->waits_on, service));
  }
}

}  // namespace korvane::runtime
