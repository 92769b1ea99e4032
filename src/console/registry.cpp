/*
 * Keeps two in-memory tables: endpoints that expire unless registered again, and message types by
 * topic. Changes to the endpoint table carry a running byte total along, which has_room_for checks
 * before a record is stored. Reads that need fresh data sweep first and then take the lock a
 * second time. Topics that lost a subscriber to a sweep or replacement are gathered under the lock
 * and passed to the hook after it is released. The type table caches a sorted list that a change
 * discards and the next reader rebuilds.
 */
#include "console/registry.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "common/log.hpp"
#include "discovery/http.hpp"

namespace korvane::console {
namespace {

constexpr std::string_view kTopicRegistryTarget = "korvane::console::topic_registry";
constexpr std::string_view kTopologyRegistryTarget = "korvane::console::topology_registry";
constexpr std::chrono::minutes kRefusalWarningEvery{1};

// Whatever is added to text_bytes_ for a record must later be subtracted unchanged, so the strings
// of a stored record must not be edited in place.
std::size_t text_bytes(const EndpointRecord& record) {
  return record.id.size() + record.node_name.size() + record.topic.size();
}

// `last` moves only when a warning is due, so steady refusals cannot push the next warning further
// away: refusals at 0 s, 40 s and 70 s warn at 0 s and 70 s. Callers hold their registry's mutex,
// which guards `last`.
bool warning_due(std::optional<Instant>& last, Instant now) {
  if (last && now - *last < kRefusalWarningEvery) return false;
  last = now;
  return true;
}

struct KindWords {
  EndpointKind::Value value;
  std::string_view name;
  std::string_view short_name;
  std::string_view resource;
};

// name() and resource_kind() index this table by the enum value, so the entries must stand in the
// order of EndpointKind::Value.
constexpr std::array<KindWords, 6> kKinds{{
    {EndpointKind::Publisher, "publisher", "pub", "topic"},
    {EndpointKind::Subscriber, "subscriber", "sub", "topic"},
    {EndpointKind::ServiceClient, "service_client", "svc_client", "service"},
    {EndpointKind::ServiceServer, "service_server", "svc_server", "service"},
    {EndpointKind::ActionClient, "action_client", "act_client", "action"},
    {EndpointKind::ActionServer, "action_server", "act_server", "action"},
}};

// The cast drops fractions of a second: an age of 29.9 s counts as 29 and stays, 30.0 s expires.
bool expired(const EndpointRecord& record, Instant now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - record.last_seen) >= kEndpointExpiry;
}

// Service and action kinds change neither count, so callers may pass any record.
void count(PubSubCounts& counts, EndpointKind kind) {
  if (kind == EndpointKind::Publisher) ++counts.publishers;
  if (kind == EndpointKind::Subscriber) ++counts.subscribers;
}

std::vector<std::string> subscriber_topics(const std::vector<EndpointRecord>& removed) {
  std::vector<std::string> topics;
  for (const EndpointRecord& record : removed) {
    if (record.kind == EndpointKind::Subscriber) topics.push_back(record.topic);
  }
  // Sorting brings equal topics together, which unique needs. Two expired subscribers of one topic
  // thus lead to one hook call.
  std::sort(topics.begin(), topics.end());
  topics.erase(std::unique(topics.begin(), topics.end()), topics.end());
  return topics;
}

}  // namespace

std::optional<EndpointKind> EndpointKind::parse(std::string_view text) {
  std::string word(discovery::http::trim_white_space(text));
  // Only A to Z are folded, independent of the locale. " PUB " becomes "pub" and matches a short
  // name; a mere prefix such as "publ" matches nothing.
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const KindWords& kind : kKinds) {
    if (word == kind.name || word == kind.short_name) return EndpointKind(kind.value);
  }
  return std::nullopt;
}

std::string_view EndpointKind::name() const { return kKinds[value_].name; }

std::string_view EndpointKind::resource_kind() const { return kKinds[value_].resource; }

std::shared_ptr<TopologyRegistry> TopologyRegistry::create(MonotonicClock clock, TopologyLimits limits) {
  return std::make_shared<TopologyRegistry>(std::move(clock), limits);
}

TopologyRegistry::TopologyRegistry(MonotonicClock clock, TopologyLimits limits)
    : clock_(std::move(clock)), limits_(limits) {}

// Must run before the totals change. With a limit of 100 bytes and 90 in use, a 25-byte record
// replacing a 20-byte one comes to 95 and fits, while under a new id it would come to 115 and be
// refused. A replacement leaves the record count as it is but can still fail on bytes. The
// subtraction cannot wrap, because text_bytes_ includes the replaced record.
bool TopologyRegistry::has_room_for(const EndpointRecord& record, const EndpointRecord* replaced) {
  const std::size_t records = records_.size() + (replaced == nullptr ? 1 : 0);
  const std::size_t bytes = text_bytes_ - (replaced == nullptr ? 0 : text_bytes(*replaced)) + text_bytes(record);
  if (records <= limits_.records && bytes <= limits_.text_bytes) return true;
  if (warning_due(last_refusal_warning_, clock_())) {
    KORVANE_WARN(kTopologyRegistryTarget,
                 "topology registry full ({} endpoints, {} bytes; at most {} endpoints, {} bytes): "
                 "refusing endpoint {} of {}",
                 records_.size(), text_bytes_, limits_.records, limits_.text_bytes, record.id, record.node_name);
  }
  return false;
}

std::optional<EndpointRecord> TopologyRegistry::register_endpoint(std::string id, std::string node_name,
                                                                  EndpointKind kind, std::string topic) {
  // `id` is copied, not moved, because it is still needed for the lookup and as the map key.
  EndpointRecord record{id, std::move(node_name), std::move(topic), clock_(), kind};
  std::optional<EndpointRecord> replaced;
  bool subscription_moved = false;
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(id);
    const EndpointRecord* earlier = it == records_.end() ? nullptr : &it->second;
    if (!has_room_for(record, earlier)) return std::nullopt;
    // Measured before `record` is moved into the map, since a moved-from string no longer has a
    // dependable size.
    text_bytes_ += text_bytes(record);
    if (earlier == nullptr) {
      records_.emplace(std::move(id), std::move(record));
    } else {
      // `earlier` points at the map entry itself, so its size, kind and topic have to be read
      // before the exchange overwrites it.
      text_bytes_ -= text_bytes(*earlier);
      // True when the old subscription ends: the id is now another kind or subscribes to another
      // topic. A plain renewal with the same kind and topic stays silent.
      subscription_moved = earlier->kind == EndpointKind::Subscriber &&
                           (kind != EndpointKind::Subscriber || earlier->topic != record.topic);
      replaced = std::exchange(it->second, std::move(record));
    }
  }
  // Runs after the lock's scope, so a hook may call back into the registry without deadlock.
  // subscription_moved is set only on the path that also fills `replaced`.
  if (subscription_moved) report_removed({replaced->topic});
  return replaced;
}

// An unknown id returns none and changes nothing. The hook is not called here; the returned record
// tells the caller what was removed.
std::optional<EndpointRecord> TopologyRegistry::unregister(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(std::string(id));
  if (it == records_.end()) return std::nullopt;
  EndpointRecord removed = std::move(it->second);
  records_.erase(it);
  text_bytes_ -= text_bytes(removed);
  return removed;
}

std::size_t TopologyRegistry::sweep_expired() {
  std::vector<EndpointRecord> removed;
  {
    std::lock_guard lock(mutex_);
    // Read under the lock, so that a registration stamped just before cannot
    // look older than this sweep's notion of now.
    const Instant now = clock_();
    for (auto it = records_.begin(); it != records_.end();) {
      if (expired(it->second, now)) {
        // The size must be taken before the record is moved out on the next line, or the total
        // would drift.
        text_bytes_ -= text_bytes(it->second);
        removed.push_back(std::move(it->second));
        // erase returns the following iterator, so the loop advances only in the other branch.
        it = records_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The removed records are local by now, so the topics can be reported without the lock.
  if (!removed.empty()) report_removed(subscriber_topics(removed));
  return removed.size();
}

std::map<std::string, PubSubCounts> TopologyRegistry::counts_by_topic() {
  // Comes before the lock below because sweep_expired takes the same non-recursive mutex. Another
  // thread may register or remove endpoints in between; the counts show the state at the second
  // lock.
  sweep_expired();
  std::map<std::string, PubSubCounts> counts;
  std::lock_guard lock(mutex_);
  for (const auto& [id, record] : records_) {
    // Checked before the map access, because counts[...] would create a zero entry for a name used
    // only by services or actions.
    if (record.kind == EndpointKind::Publisher || record.kind == EndpointKind::Subscriber) {
      count(counts[record.topic], record.kind);
    }
  }
  return counts;
}

PubSubCounts TopologyRegistry::counts_for_topic(std::string_view topic) {
  sweep_expired();
  return counts_for_topic_unswept(topic);
}

// Walks all records, so the cost grows with the whole registry and not with the topic. A topic
// nobody uses gives zero counts.
PubSubCounts TopologyRegistry::counts_for_topic_unswept(std::string_view topic) const {
  PubSubCounts counts;
  std::lock_guard lock(mutex_);
  for (const auto& [id, record] : records_) {
    if (record.topic == topic) count(counts, record.kind);
  }
  return counts;
}

std::vector<EndpointRecord> TopologyRegistry::snapshot() {
  sweep_expired();
  std::vector<EndpointRecord> records;
  {
    std::lock_guard lock(mutex_);
    records.reserve(records_.size());
    for (const auto& [id, record] : records_) records.push_back(record);
  }
  // Sorts the copies after the lock is released, so registrations do not wait for it. The id is
  // unique, so no two records tie and the order does not depend on the hash map.
  std::sort(records.begin(), records.end(), [](const EndpointRecord& a, const EndpointRecord& b) {
    return std::tie(a.topic, a.node_name, a.id) < std::tie(b.topic, b.node_name, b.id);
  });
  return records;
}

void TopologyRegistry::set_subscriber_removed_hook(SubscriberRemovedHook hook) {
  std::shared_ptr<const SubscriberRemovedHook> installed;
  // An empty function is stored as a null pointer, which report_removed tests; calling an empty
  // std::function would throw.
  if (hook) installed = std::make_shared<const SubscriberRemovedHook>(std::move(hook));
  std::lock_guard lock(hook_mutex_);
  hook_ = std::move(installed);
}

void TopologyRegistry::report_removed(const std::vector<std::string>& topics) const {
  std::shared_ptr<const SubscriberRemovedHook> hook;
  {
    std::lock_guard lock(hook_mutex_);
    // Copying the pointer keeps the hook alive through the calls below even if it is replaced
    // meanwhile. A report already under way therefore finishes with the old hook.
    hook = hook_;
  }
  if (!hook) return;
  for (const std::string& topic : topics) (*hook)(topic);
}

std::shared_ptr<TopicTypeRegistry> TopicTypeRegistry::create(MonotonicClock clock, std::size_t capacity) {
  return std::make_shared<TopicTypeRegistry>(std::move(clock), capacity);
}

TopicTypeRegistry::TopicTypeRegistry(MonotonicClock clock, std::size_t capacity)
    : clock_(std::move(clock)), capacity_(capacity) {}

bool TopicTypeRegistry::register_type(const std::string& topic, const std::string& type_name) {
  std::lock_guard lock(mutex_);
  auto it = types_.find(topic);
  if (it == types_.end()) {
    // Only a new topic is held to the capacity; a full registry still accepts another type for a
    // topic it knows.
    if (types_.size() >= capacity_) {
      if (warning_due(last_refusal_warning_, clock_())) {
        KORVANE_WARN(kTopicRegistryTarget, "topic type registry full ({} topics): refusing type of {}",
                     types_.size(), topic);
      }
      return false;
    }
    types_.emplace(topic, type_name);
    // Drops only the registry's reference; readers holding the old list keep it unchanged.
    snapshot_.reset();
    return true;
  }
  // Repeating the known type leaves the cached list in place, so regular re-registration costs no
  // rebuild.
  if (it->second == type_name) return false;
  // Logged before the assignment, while the old type is still there to name.
  KORVANE_WARN(kTopicRegistryTarget, "topic type register overwrite: {} {} -> {}", topic, it->second, type_name);
  it->second = type_name;
  snapshot_.reset();
  return true;
}

std::shared_ptr<const TopicTypeRegistry::Pairs> TopicTypeRegistry::shared_snapshot() const {
  std::lock_guard lock(mutex_);
  // Built under the lock, so one thread rebuilds and later readers share the result. The order by
  // topic comes from std::map, so no sort is needed.
  if (!snapshot_) snapshot_ = std::make_shared<const Pairs>(types_.begin(), types_.end());
  return snapshot_;
}

}  // namespace korvane::console
