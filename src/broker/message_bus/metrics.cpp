#include "broker/message_bus/metrics.hpp"

#include <algorithm>

#include "common/time.hpp"

namespace korvane::broker::message_bus {

TopicCounters& MessageMetrics::counters(std::string_view topic) {
  std::lock_guard lock(mutex_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) it = topics_.emplace(std::string(topic), std::make_unique<TopicCounters>()).first;
  return *it->second;
}

void MessageMetrics::record(std::string_view topic, std::uint64_t bytes) {
  total_messages_.fetch_add(1, std::memory_order_relaxed);
  total_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  TopicCounters& c = counters(topic);
  c.messages.fetch_add(1, std::memory_order_relaxed);
  c.bytes.fetch_add(bytes, std::memory_order_relaxed);
  c.last_ms.store(common::unix_millis_now(), std::memory_order_relaxed);
}

MessageMetricsSnapshot MessageMetrics::snapshot() const {
  MessageMetricsSnapshot out;
  std::lock_guard lock(mutex_);
  out.rows.reserve(topics_.size());
  for (const auto& [topic, c] : topics_) {
    out.rows.push_back(TopicSnapshot{topic, c->messages.load(std::memory_order_relaxed),
                                     c->bytes.load(std::memory_order_relaxed),
                                     c->last_ms.load(std::memory_order_relaxed)});
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare).
  std::sort(out.rows.begin(), out.rows.end(),
            [](const TopicSnapshot& a, const TopicSnapshot& b) { return a.topic < b.topic; });
  out.total_messages = total_messages_.load(std::memory_order_relaxed);
  out.total_bytes = total_bytes_.load(std::memory_order_relaxed);
  return out;
}

}  // namespace korvane::broker::message_bus
