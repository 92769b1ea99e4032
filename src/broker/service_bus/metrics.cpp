/*
 * Counts the broker's calls per service and measures how long the answered ones took. A call's
 * start time is stored under its client and request id when it is forwarded; the reply takes it
 * out again and folds the elapsed time into the service's average, while a withdrawn call just
 * drops it. Failures touch the service's row alone. Readers copy the rows out through snapshot().
 */
#include "broker/service_bus/metrics.hpp"

#include "broker/service_bus/in_flight.hpp"
#include "common/saturating.hpp"
#include "common/time.hpp"

namespace korvane::broker::service_bus {

// The mutex guards the map, not the counters: callers update the returned row after the lock is
// gone.
std::shared_ptr<ServiceCounters> ServiceMetrics::counters(std::string_view service) {
  std::lock_guard lock(services_mu_);
  auto it = services_.find(service);
  if (it == services_.end()) it = services_.emplace(std::string(service), std::make_shared<ServiceCounters>()).first;
  return it->second;
}

std::string ServiceMetrics::pending_key(std::string_view client, std::string_view request_id) {
  return InFlightTable::key(client, request_id);
}

std::shared_ptr<ServiceCounters> ServiceMetrics::stamped(std::string_view service) {
  auto c = counters(service);
  c->last_call_at_ms.store(common::unix_millis_now(), std::memory_order_relaxed);
  return c;
}

void ServiceMetrics::record_call_start(std::string_view service, std::string_view client,
                                       std::string_view request_id) {
  auto c = counters(service);
  c->calls.fetch_add(1, std::memory_order_relaxed);
  c->last_call_at_ms.store(common::unix_millis_now(), std::memory_order_relaxed);
  std::string key = pending_key(client, request_id);
  std::lock_guard lock(starts_mu_);
  // The size is tested before the insert, so the map can reach 10001 entries; the next call then
  // empties it and stores one. A call whose start was dropped this way adds no latency sample.
  if (starts_.size() > kMaxStarts) starts_.clear();
  starts_.insert_or_assign(std::move(key), Clock::now());
}

void ServiceMetrics::record_call_withdrawn(std::string_view service, std::string_view client,
                                           std::string_view request_id) {
  auto c = counters(service);
  std::uint64_t calls = c->calls.load(std::memory_order_relaxed);
  // A failed exchange reloads calls, and the loop ends at 0, so the unsigned count cannot wrap
  // below zero.
  while (calls != 0 && !c->calls.compare_exchange_weak(calls, calls - 1, std::memory_order_relaxed)) {
  }
  const std::string key = pending_key(client, request_id);
  std::lock_guard lock(starts_mu_);
  if (auto it = starts_.find(key); it != starts_.end()) starts_.erase(it);
}

void ServiceMetrics::record_call_ok(std::string_view service, std::string_view client, std::string_view request_id) {
  auto c = stamped(service);
  const std::string key = pending_key(client, request_id);
  Clock::time_point started;
  {
    std::lock_guard lock(starts_mu_);
    auto it = starts_.find(key);
    // Without a stored start the call leaves the average alone, though its time is already
    // stamped.
    if (it == starts_.end()) return;
    started = it->second;
    starts_.erase(it);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  const std::uint64_t m = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  c->avg_latency_ms.store(fold_latency(c->avg_latency_ms.load(std::memory_order_relaxed), m),
                          std::memory_order_relaxed);
}

// An average of 80 and a sample of 160 give (560 + 160) / 8 = 90.
std::uint64_t ServiceMetrics::fold_latency(std::uint64_t average, std::uint64_t sample_ms) {
  return common::running_average(average, sample_ms);
}

// Takes no request id, so the start of a failed call stays stored.
void ServiceMetrics::record_error(std::string_view service) {
  stamped(service)->errors.fetch_add(1, std::memory_order_relaxed);
}

void ServiceMetrics::record_worker_died(std::string_view service) {
  stamped(service)->worker_died.fetch_add(1, std::memory_order_relaxed);
}

void ServiceMetrics::record_pending_timeout(std::string_view service) {
  stamped(service)->pending_timeouts.fetch_add(1, std::memory_order_relaxed);
}

ServiceMetricsSnapshot ServiceMetrics::snapshot() const {
  ServiceMetricsSnapshot snap;
  std::lock_guard lock(services_mu_);
  snap.services.reserve(services_.size());
  for (const auto& [name, c] : services_) {
    snap.services.push_back(ServiceSnapshot{
        name,
        c->calls.load(std::memory_order_relaxed),
        c->errors.load(std::memory_order_relaxed),
        c->worker_died.load(std::memory_order_relaxed),
        c->pending_timeouts.load(std::memory_order_relaxed),
        c->workers.load(std::memory_order_relaxed),
        c->avg_latency_ms.load(std::memory_order_relaxed),
        c->last_call_at_ms.load(std::memory_order_relaxed),
    });
    // Sums the copied value, not a second load, so the total matches the rows even while calls
    // moves on.
    snap.total_calls += snap.services.back().calls;
  }
  return snap;
}

std::size_t ServiceMetrics::service_count() const {
  std::lock_guard lock(services_mu_);
  return services_.size();
}

std::size_t ServiceMetrics::pending_starts() const {
  std::lock_guard lock(starts_mu_);
  return starts_.size();
}

}  // namespace korvane::broker::service_bus
