// ServiceMetrics: per-service counters the service bus thread writes while it
// routes and the console reads through snapshot() on its own threads. Counters
// are relaxed atomics, so a row may mix values from before and after an
// update; the maps sit behind two mutexes that no operation holds together.
// Nothing here fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane::broker::service_bus {

struct ServiceCounters {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> worker_died{0};
  std::atomic<std::uint64_t> pending_timeouts{0};
  // Number of bindings, stored by the loop after "READY" and "DISCONNECT".
  std::atomic<std::uint64_t> workers{0};
  // Smoothed latency of answered calls; 0 means no value yet.
  std::atomic<std::uint64_t> avg_latency_ms{0};
  // Unix milliseconds of the service's last recorded event.
  std::atomic<std::uint64_t> last_call_at_ms{0};
};

struct ServiceSnapshot {
  std::string name;
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::uint64_t worker_died = 0;
  std::uint64_t pending_timeouts = 0;
  std::uint64_t workers = 0;
  std::uint64_t avg_latency_ms = 0;
  std::uint64_t last_call_at_ms = 0;

  bool operator==(const ServiceSnapshot&) const = default;
};

struct ServiceMetricsSnapshot {
  std::vector<ServiceSnapshot> services;  // ascending by name
  std::uint64_t total_calls = 0;
};

class ServiceMetrics {
 public:
  // The start map is emptied whole before a new key is stored once it holds
  // more than this many, so unanswered calls cannot grow it without bound.
  static constexpr std::size_t kMaxStarts = 10000;

  static std::shared_ptr<ServiceMetrics> create() { return std::make_shared<ServiceMetrics>(); }

  // The service's counters, created zeroed on first use and never removed.
  std::shared_ptr<ServiceCounters> counters(std::string_view service);
  static std::string pending_key(std::string_view client, std::string_view request_id);

  // A request was forwarded to a worker (counts a call, stores its start).
  void record_call_start(std::string_view service, std::string_view client, std::string_view request_id);
  // A call counted by record_call_start could not be forwarded after all:
  // it is taken back as if it had never started.
  void record_call_withdrawn(std::string_view service, std::string_view client, std::string_view request_id);
  // The worker's reply arrived: folds the call's latency into the average.
  void record_call_ok(std::string_view service, std::string_view client, std::string_view request_id);
  void record_error(std::string_view service);
  void record_worker_died(std::string_view service);
  void record_pending_timeout(std::string_view service);

  ServiceMetricsSnapshot snapshot() const;
  // Number of services with counters; as rows are never removed, an
  // unchanged count means unchanged names.
  std::size_t service_count() const;

  // Number of stored call starts (calls forwarded and not yet answered).
  std::size_t pending_starts() const;

  // The latency average after one more sample: the sample itself while the
  // average is 0, else (7 * average + sample) / 8, saturating.
  static std::uint64_t fold_latency(std::uint64_t average, std::uint64_t sample_ms);

 private:
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<ServiceCounters> stamped(std::string_view service);

  mutable std::mutex services_mu_;
  std::map<std::string, std::shared_ptr<ServiceCounters>, std::less<>> services_;
  mutable std::mutex starts_mu_;
  std::unordered_map<std::string, Clock::time_point> starts_;
};

}  // namespace korvane::broker::service_bus
