// MessageMetrics: per-topic message and byte counters of the message bus.
// One writer at a time (the capture thread behind the proxy, or the
// federated forwarder) and any number of readers taking snapshots.
//
// The mutex guards only the map's structure; the counters are relaxed
// atomics changed outside it, so a snapshot is not a consistent cut (totals
// may run ahead of the rows). Counter blocks are created at a topic's first
// message and never removed, so a recording of a known topic costs one
// locked lookup that builds no string, and a few atomic additions.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane::broker::message_bus {

struct TopicCounters {
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> bytes{0};
  // Unix milliseconds of the topic's last message.
  std::atomic<std::uint64_t> last_ms{0};
};

struct TopicSnapshot {
  std::string topic;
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

  // Counts one message of `bytes` bytes (all its frames) under `topic` and
  // in the totals. Never fails; safe while snapshots are taken.
  void record(std::string_view topic, std::uint64_t bytes);

  MessageMetricsSnapshot snapshot() const;

 private:
  struct TopicHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  TopicCounters& counters(std::string_view topic);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<TopicCounters>, TopicHash, std::equal_to<>> topics_;
  std::atomic<std::uint64_t> total_messages_{0};
  std::atomic<std::uint64_t> total_bytes_{0};
};

}  // namespace korvane::broker::message_bus
