// The two registries nodes fill through the control plane.
//
// TopologyRegistry: one record per endpoint id (a node's publisher,
// subscriber, service or action client or server). A record lives while its
// node registers it again within every 30 s; expiry is lazy: every read that
// counts or lists records sweeps first. A sweep or a re-registration that
// removes a subscriber record tells the subscriber-removed hook the topic,
// after the registry's lock is released, so topic demand never goes stale.
// Every status cycle copies and sends all records, so the registry is
// capped: a new endpoint id past TopologyLimits (records, or bytes of id,
// node name and topic together) is refused, with one warning per minute at
// most.
//
// TopicTypeRegistry: the message type of each topic whose owner named it.
// Types are never removed, so the registry is capped: past kMaxTopicTypes
// topics a new topic is refused, with one warning per minute at most.
//
// Each registry has one mutex; no operation holds both.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "console/clock.hpp"

namespace korvane::console {

class EndpointKind {
 public:
  enum Value : std::uint8_t { Publisher, Subscriber, ServiceClient, ServiceServer, ActionClient, ActionServer };

  constexpr EndpointKind(Value value) : value_(value) {}  // NOLINT: a kind is its value

  // Trimmed and ASCII-lower-cased, the text must be a canonical word or its
  // short form ("pub", "svc_server", ...); anything else gives none.
  static std::optional<EndpointKind> parse(std::string_view text);

  // "publisher", "subscriber", "service_client", "service_server",
  // "action_client", "action_server".
  std::string_view name() const;
  // "topic", "service" or "action".
  std::string_view resource_kind() const;

  constexpr Value value() const { return value_; }
  friend constexpr bool operator==(EndpointKind, EndpointKind) = default;

 private:
  Value value_;
};

struct EndpointRecord {
  std::string id;
  std::string node_name;
  std::string topic;  // topic, service or action name
  Instant last_seen;
  EndpointKind kind = EndpointKind::Publisher;
};

struct PubSubCounts {
  std::uint64_t publishers = 0;
  std::uint64_t subscribers = 0;

  friend bool operator==(const PubSubCounts&, const PubSubCounts&) = default;
};

inline constexpr std::chrono::seconds kEndpointExpiry{30};

// Far above any robot's endpoints (typically some hundred bytes each).
struct TopologyLimits {
  std::size_t records = 100000;
  std::size_t text_bytes = 4 * 1024 * 1024;
};

class TopologyRegistry {
 public:
  using SubscriberRemovedHook = std::function<void(const std::string& topic)>;

  static std::shared_ptr<TopologyRegistry> create(MonotonicClock clock = system_monotonic_clock(),
                                                  TopologyLimits limits = {});
  explicit TopologyRegistry(MonotonicClock clock, TopologyLimits limits = {});

  // Stores the record whole, replacing any record of that id; returns the
  // record it replaced. A record the limits leave no room for is refused:
  // nothing changes and none is returned.
  std::optional<EndpointRecord> register_endpoint(std::string id, std::string node_name, EndpointKind kind,
                                                  std::string topic);
  std::optional<EndpointRecord> unregister(std::string_view id);

  // Removes the records last registered 30 whole seconds ago or earlier;
  // returns how many.
  std::size_t sweep_expired();

  // Each sweeps first. Only publisher and subscriber records are counted.
  std::map<std::string, PubSubCounts> counts_by_topic();
  PubSubCounts counts_for_topic(std::string_view topic);
  // The records sorted by topic, node name, then id (bytes).
  std::vector<EndpointRecord> snapshot();

  // counts_for_topic without the sweep, for a caller that just swept.
  PubSubCounts counts_for_topic_unswept(std::string_view topic) const;

  // Called with the topic of every subscriber record that a sweep or a
  // replacement removes (explicit unregistrations are the caller's to
  // report). Never called under the registry's lock. An empty hook clears it.
  void set_subscriber_removed_hook(SubscriberRemovedHook hook);


 private:
  void report_removed(const std::vector<std::string>& topics) const;
  // Under the lock: whether `record` fits once `replaced` (null for a new
  // id) is gone; warns when not.
  bool has_room_for(const EndpointRecord& record, const EndpointRecord* replaced);

  MonotonicClock clock_;
  TopologyLimits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, EndpointRecord> records_;
  std::size_t text_bytes_ = 0;  // of records_
  std::optional<Instant> last_refusal_warning_;
  mutable std::mutex hook_mutex_;
  std::shared_ptr<const SubscriberRemovedHook> hook_;
};

inline constexpr std::size_t kMaxTopicTypes = 100000;

class TopicTypeRegistry {
 public:
  static std::shared_ptr<TopicTypeRegistry> create(MonotonicClock clock = system_monotonic_clock(),
                                                   std::size_t capacity = kMaxTopicTypes);
  TopicTypeRegistry(MonotonicClock clock, std::size_t capacity);

  // Stores the topic's type; true when it changed (no type before, or
  // another one; an overwrite is logged as a warning). A new topic past the
  // capacity is refused and reports no change.
  bool register_type(const std::string& topic, const std::string& type_name);

  using Pairs = std::vector<std::pair<std::string, std::string>>;

  // Every (topic, type) pair, sorted by topic.
  Pairs snapshot() const { return *shared_snapshot(); }
  // The same, shared: types change rarely, so readers share one list that
  // is rebuilt only after a change.
  std::shared_ptr<const Pairs> shared_snapshot() const;

 private:
  MonotonicClock clock_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> types_;
  mutable std::shared_ptr<const Pairs> snapshot_;  // null after a change
  std::optional<Instant> last_refusal_warning_;
};

}  // namespace korvane::console
