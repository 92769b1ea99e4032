// Message, service and action rates from successive metrics snapshots.
//
// A RateCache keeps up to 10 s of samples and the last view. A call within
// 500 ms of the newest sample returns that view without taking a snapshot
// (for services and actions only while their row count is unchanged; rows
// are never removed from the metrics, so the same count means the same
// names). Otherwise it samples and computes two views, over the last
// interval and over the whole window, and blends them: a row moving at 2 or
// more per second shows its short-interval rate, a slower one the window's,
// which smooths rare traffic.
//
// Rows of two snapshots are paired by one merge of their sorted lists.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "broker/action_bus/metrics.hpp"
#include "broker/message_bus/metrics.hpp"
#include "broker/service_bus/metrics.hpp"
#include "common/time.hpp"
#include "console/clock.hpp"

namespace korvane::console {

struct TopicRate {
  std::string name;
  std::uint64_t total_msgs = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t last_seen = 0;
  double msg_per_sec = 0;
  double bytes_per_sec = 0;
};

struct RateView {
  std::vector<TopicRate> topics;  // by name
  double msg_per_sec = 0;
  double bytes_per_sec = 0;
  std::uint64_t total_messages = 0;
  std::uint64_t total_bytes = 0;
};

struct ServiceRate {
  std::string name;
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::uint64_t workers = 0;
  std::uint64_t avg_latency_ms = 0;
  std::uint64_t last_call_at = 0;
  double calls_per_sec = 0;
  // Requests that waited out the pending time-out without a worker.
  std::uint64_t timeouts = 0;
};

struct ServiceRateView {
  std::vector<ServiceRate> services;  // by name
  double calls_per_sec = 0;
  std::uint64_t total_calls = 0;
};

struct ActionRate {
  std::string name;
  std::uint64_t runs = 0;
  std::uint64_t errors = 0;
  std::uint64_t active = 0;
  std::uint64_t workers = 0;
  std::uint64_t avg_duration_ms = 0;
  std::uint64_t last_run_at = 0;
  double runs_per_sec = 0;
};

struct ActionRateView {
  std::vector<ActionRate> actions;  // by name
  double runs_per_sec = 0;
  std::uint64_t total_runs = 0;
};

inline constexpr std::chrono::milliseconds kRateReuse{500};
inline constexpr std::chrono::seconds kRateWindow{10};
// Rows at or above this rate show the short interval's figure.
inline constexpr double kBlendThreshold = 2.0;

// The pure steps, one set per view. `dt` is in seconds.
RateView rate_view_zero(const broker::message_bus::MessageMetricsSnapshot& snap);
RateView rate_view_from_delta(const broker::message_bus::MessageMetricsSnapshot& current,
                              const broker::message_bus::MessageMetricsSnapshot& earlier, double dt);
RateView rate_view_blended(RateView short_view, const RateView& window);

ServiceRateView service_rate_zero(const broker::service_bus::ServiceMetricsSnapshot& snap);
ServiceRateView service_rate_from_delta(const broker::service_bus::ServiceMetricsSnapshot& current,
                                        const broker::service_bus::ServiceMetricsSnapshot& earlier, double dt);
ServiceRateView service_rate_blended(ServiceRateView short_view, const ServiceRateView& window);

ActionRateView action_rate_zero(const broker::action_bus::ActionMetricsSnapshot& snap);
ActionRateView action_rate_from_delta(const broker::action_bus::ActionMetricsSnapshot& current,
                                      const broker::action_bus::ActionMetricsSnapshot& earlier, double dt);
ActionRateView action_rate_blended(ActionRateView short_view, const ActionRateView& window);

// Seconds from `from` to `to`, at least 0.001.
double interval_seconds(Instant from, Instant to);

// The numbers of the views, one count for every cache of the process: a
// number names one view of one cache, never another one later.
inline std::atomic<std::uint64_t> rate_view_numbers{0};

// One metrics source and the rates computed from it. Traits give the
// metrics, snapshot and view types and the steps above.
template <class Traits>
class RateCache {
 public:
  using Metrics = typename Traits::Metrics;
  using Snapshot = typename Traits::Snapshot;
  using View = typename Traits::View;

  RateCache(std::shared_ptr<Metrics> metrics, MonotonicClock clock)
      : metrics_(std::move(metrics)), clock_(std::move(clock)) {}

  View rates() { return *shared_rates(); }

  // The current view, shared with every caller until the next sample.
  std::shared_ptr<const View> shared_rates() {
    std::lock_guard lock(mutex_);
    // Read under the lock: concurrent callers then store their samples in
    // the order of their instants.
    const Instant now = clock_();
    if (reusable(now)) return last_;
    auto snap = std::make_shared<const Snapshot>(metrics_->snapshot());
    samples_.emplace_back(now, snap);
    while (samples_.size() >= 2 && now - samples_.front().first > kRateWindow) samples_.pop_front();
    if (samples_.size() == 1) {
      publish(std::make_shared<const View>(Traits::zero(*snap)), now);
      return last_;
    }
    const auto& previous = samples_[samples_.size() - 2];
    const auto& oldest = samples_.front();
    View short_view = Traits::from_delta(*snap, *previous.second, interval_seconds(previous.first, now));
    const View window = Traits::from_delta(*snap, *oldest.second, interval_seconds(oldest.first, now));
    publish(std::make_shared<const View>(Traits::blended(std::move(short_view), window)), now);
    return last_;
  }

  // The view shared_rates() would return now when that takes no new
  // sample, else null, also while another caller is sampling: what a caller
  // that must neither compute nor wait may use.
  std::shared_ptr<const View> reused_rates() { return reused_numbered().first; }
  // The same with the view's number (0 with no view).
  std::pair<std::shared_ptr<const View>, std::uint64_t> reused_numbered() {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock || !reusable(clock_())) return {nullptr, 0};
    return {last_, number_.load(std::memory_order_relaxed)};
  }

  // The number of the view shared_rates() would return at `now` when that
  // takes no new sample, else 0. Takes no lock of the cache: what was built
  // from a view holds as long as this gives that view's number.
  std::uint64_t reused_number(Instant now) const {
    // The instant is stored after the number: one read with the new instant
    // reads the new number too, and one with the old instant ends no later
    // than the old view was in reuse.
    const Instant until(Instant::duration(until_.load(std::memory_order_acquire)));
    const std::uint64_t number = number_.load(std::memory_order_relaxed);
    const bool unchanged = Traits::metric_rows(*metrics_) == rows_.load(std::memory_order_relaxed);
    return now < until && unchanged ? number : 0;
  }

 private:
  bool reusable(Instant now) const {
    return !samples_.empty() && now - samples_.back().first < kRateReuse &&
           Traits::metric_rows(*metrics_) == Traits::view_rows(*last_);
  }

  // Under the lock held alone.
  void publish(std::shared_ptr<const View> view, Instant sampled_at) {
    rows_.store(Traits::view_rows(*view), std::memory_order_relaxed);
    number_.store(rate_view_numbers.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const Instant until = common::saturating_add(sampled_at, kRateReuse);
    until_.store(until.time_since_epoch().count(), std::memory_order_release);
    last_ = std::move(view);
  }

  std::shared_ptr<Metrics> metrics_;
  MonotonicClock clock_;
  // Shared by the readers that only look at the view in reuse.
  std::shared_mutex mutex_;
  // Message snapshots view the names held by metrics_, which outlives them.
  std::deque<std::pair<Instant, std::shared_ptr<const Snapshot>>> samples_;
  std::shared_ptr<const View> last_;
  // Of `last_`, for the readers that take no lock: its number, its row
  // count and the end of its reuse.
  std::atomic<std::uint64_t> number_{0};
  std::atomic<std::size_t> rows_{0};
  std::atomic<Instant::rep> until_{Instant::min().time_since_epoch().count()};
};

struct MessageRateTraits {
  using Metrics = broker::message_bus::MessageMetrics;
  using Snapshot = broker::message_bus::MessageMetricsSnapshot;
  using View = RateView;
  // New topics show with the next sample; only new services and actions
  // take one at once.
  static std::size_t metric_rows(const Metrics&) { return 0; }
  static std::size_t view_rows(const View&) { return 0; }
  static View zero(const Snapshot& s) { return rate_view_zero(s); }
  static View from_delta(const Snapshot& c, const Snapshot& e, double dt) { return rate_view_from_delta(c, e, dt); }
  static View blended(View s, const View& w) { return rate_view_blended(std::move(s), w); }
};

struct ServiceRateTraits {
  using Metrics = broker::service_bus::ServiceMetrics;
  using Snapshot = broker::service_bus::ServiceMetricsSnapshot;
  using View = ServiceRateView;
  static std::size_t metric_rows(const Metrics& m) { return m.service_count(); }
  static std::size_t view_rows(const View& v) { return v.services.size(); }
  static View zero(const Snapshot& s) { return service_rate_zero(s); }
  static View from_delta(const Snapshot& c, const Snapshot& e, double dt) {
    return service_rate_from_delta(c, e, dt);
  }
  static View blended(View s, const View& w) { return service_rate_blended(std::move(s), w); }
};

struct ActionRateTraits {
  using Metrics = broker::action_bus::ActionMetrics;
  using Snapshot = broker::action_bus::ActionMetricsSnapshot;
  using View = ActionRateView;
  static std::size_t metric_rows(const Metrics& m) { return m.action_count(); }
  static std::size_t view_rows(const View& v) { return v.actions.size(); }
  static View zero(const Snapshot& s) { return action_rate_zero(s); }
  static View from_delta(const Snapshot& c, const Snapshot& e, double dt) { return action_rate_from_delta(c, e, dt); }
  static View blended(View s, const View& w) { return action_rate_blended(std::move(s), w); }
};

}  // namespace korvane::console
