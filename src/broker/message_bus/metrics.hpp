// MessageMetrics: per-topic message and byte counters of the message bus.
// One writer at a time (the capture thread behind the proxy, or the
// federated forwarder) and any number of readers taking snapshots.
//
// The mutex guards only the map's structure; the counters are relaxed
// atomics changed outside it, so a snapshot is not a consistent cut (totals
// may run ahead of the rows). Counter blocks are created at a topic's first
// message and never removed, so a recording of a known topic costs one
// locked lookup that builds no string, and a few atomic additions.
//
// Rows are bounded, since every reader copies or sends them all: a topic
// longer than kMaxTopicRowName bytes, or new once kMaxTopicRows rows or
// kMaxTopicRowBytes bytes of names are held, is counted in the totals only,
// with a warning once a minute at most.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane::broker::message_bus {

// The same bound as a console registration's texts.
inline constexpr std::size_t kMaxTopicRowName = 1024;
inline constexpr std::size_t kMaxTopicRows = 100000;
inline constexpr std::size_t kMaxTopicRowBytes = 4 * 1024 * 1024;

struct TopicCounters {
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> bytes{0};
  // Unix milliseconds of the topic's last message.
  std::atomic<std::uint64_t> last_ms{0};
};

struct TopicSnapshot {
  // The metrics' own key: valid as long as the MessageMetrics lives, so
  // that samples kept for rates do not copy the names.
  std::string_view topic;
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  std::uint64_t last_ms = 0;

  bool operator==(const TopicSnapshot&) const = default;
};

// Rows sorted by topic in ascending byte order.
struct MessageMetricsSnapshot {
  std::vector<TopicSnapshot> rows;
  std::uint64_t total_messages = 0;
  std::uint64_t total_bytes = 0;
};

class MessageMetrics {
 public:
  static std::shared_ptr<MessageMetrics> create() { return std::make_shared<MessageMetrics>(); }

  // Counts one message of `bytes` bytes (all its frames) in the totals and
  // under `topic` when it has a row. Never fails; safe while snapshots are
  // taken.
  void record(std::string_view topic, std::uint64_t bytes);

  MessageMetricsSnapshot snapshot() const;

 private:
  struct TopicHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  // Null when the topic gets no row. Takes the lock; the two below run
  // under it.
  TopicCounters* counters(std::string_view topic);
  bool has_room_for(std::string_view topic) const;
  void warn_untracked(std::string_view topic);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<TopicCounters>, TopicHash, std::equal_to<>> topics_;
  std::size_t name_bytes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_untracked_warning_;
  std::atomic<std::uint64_t> total_messages_{0};
  std::atomic<std::uint64_t> total_bytes_{0};
};

}  // namespace korvane::broker::message_bus
