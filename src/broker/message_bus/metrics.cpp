/*
 * Counts a message in the totals, then in its topic's row, and copies both out for readers. The
 * lock is held just long enough to find or create the row. Each counter block is allocated on its
 * own, so the pointer handed out stays good after the lock is released and when the map grows.
 */
#include "broker/message_bus/metrics.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/time.hpp"

namespace korvane::broker::message_bus {
namespace {

constexpr std::string_view kMetricsTarget = "korvane::broker::message_bus::metrics";
constexpr std::chrono::minutes kUntrackedWarningEvery{1};

}  // namespace

TopicCounters* MessageMetrics::counters(std::string_view topic) {
  std::lock_guard lock(mutex_);
  auto it = topics_.find(topic);
  if (it != topics_.end()) return it->second.get();
  if (!has_room_for(topic)) {
    warn_untracked(topic);
    return nullptr;
  }
  // Kept in step with the map by hand, as has_room_for relies on it for the limit on name bytes.
  name_bytes_ += topic.size();
  return topics_.emplace(std::string(topic), std::make_unique<TopicCounters>()).first->second.get();
}

// Asked only for topics without a row. With 4194000 name bytes held, a name of 304 bytes still
// fits and one of 305 does not.
bool MessageMetrics::has_room_for(std::string_view topic) const {
  return topic.size() <= kMaxTopicRowName && topics_.size() < kMaxTopicRows &&
         name_bytes_ + topic.size() <= kMaxTopicRowBytes;
}

void MessageMetrics::warn_untracked(std::string_view topic) {
  const auto now = std::chrono::steady_clock::now();
  // The time moves on only when a warning is written, so a steady stream of such topics still
  // warns about once a minute.
  if (last_untracked_warning_ && now - *last_untracked_warning_ < kUntrackedWarningEvery) return;
  last_untracked_warning_ = now;
  KORVANE_WARN(kMetricsTarget,
               "topic of {} bytes counted in the totals only (rows: {} held, names of at most {} bytes, "
               "{} rows, {} bytes in all)",
               topic.size(), topics_.size(), kMaxTopicRowName, kMaxTopicRows, kMaxTopicRowBytes);
}

void MessageMetrics::record(std::string_view topic, std::uint64_t bytes) {
  // Added before the lookup, so that a topic without a row still counts here.
  total_messages_.fetch_add(1, std::memory_order_relaxed);
  total_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  TopicCounters* c = counters(topic);
  if (c == nullptr) return;
  c->messages.fetch_add(1, std::memory_order_relaxed);
  c->bytes.fetch_add(bytes, std::memory_order_relaxed);
  c->last_ms.store(common::unix_millis_now(), std::memory_order_relaxed);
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
  // string_view compares as unsigned bytes (char_traits<char>::compare).
  std::sort(out.rows.begin(), out.rows.end(),
            [](const TopicSnapshot& a, const TopicSnapshot& b) { return a.topic < b.topic; });
  out.total_messages = total_messages_.load(std::memory_order_relaxed);
  out.total_bytes = total_bytes_.load(std::memory_order_relaxed);
  return out;
}

}  // namespace korvane::broker::message_bus
