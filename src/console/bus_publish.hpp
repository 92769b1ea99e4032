// The status publisher: one "korv-console-pub" thread, on a ZeroMQ context
// of its own, that publishes the console's view on the broker's message bus.
// About once a second it sends, in this order:
//
//   "/korvane/status"    BrokerStatus
//   "/korvane/topics"    TopicStatsList
//   "/korvane/services"  ServiceStatsList
//   "/korvane/actions"   ActionStatsList
//   "/korvane/topology"  TopologySnapshot
//
// and between snapshots forwards each new console event on
// "/korvane/events" (ConsoleEvent) as soon as the log records it, after the
// events the log held when the thread started. A send never waits: what a
// subscriber's full queue cannot take is lost, and the next cycle sends
// fresh snapshots. When the snapshots shrink a lot (a large registry
// expired), the thread hands the memory they left free back to the system.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console/event_log.hpp"
#include "console/state.hpp"
#include "errors/error.hpp"

namespace korvane::console {

namespace bus_publish {

inline constexpr std::string_view kLogTarget = "korvane::console::bus_publish";
inline constexpr std::string_view kStatusTopic = "/korvane/status";
inline constexpr std::string_view kTopicsTopic = "/korvane/topics";
inline constexpr std::string_view kServicesTopic = "/korvane/services";
inline constexpr std::string_view kActionsTopic = "/korvane/actions";
inline constexpr std::string_view kTopologyTopic = "/korvane/topology";
inline constexpr std::string_view kEventsTopic = "/korvane/events";
inline constexpr std::size_t kSparklineLength = 20;

// One topic of the console's topic list: traffic, registered type and
// endpoint counts side by side. A topic without traffic has a zero row.
struct MergedTopic {
  TopicRate rate;
  std::optional<std::string> type_name;
  PubSubCounts counts;
};

// Topics with traffic, a registered type or publisher and subscriber
// records, each once, sorted by name.
std::vector<MergedTopic> merge_topic_stats(const RateView& rates,
                                           const std::vector<std::pair<std::string, std::string>>& types,
                                           const std::map<std::string, PubSubCounts>& counts);

// Each returns the protobuf encoding of its message; none fails.
std::string encode_status(ConsoleState& state);
std::string encode_topics(ConsoleState& state);
std::string encode_services(ConsoleState& state);
std::string encode_actions(ConsoleState& state);
std::string encode_topology(ConsoleState& state);
std::string encode_event(const LogEntryDto& entry);

// Joins within 2 s, with the warning "console background thread did not
// exit within 2s" when the thread does not end in time.
void join_with_timeout(std::thread thread);

}  // namespace bus_publish

class StatusPublisherHandle {
 public:
  // `message_xsub` in connect form. Fails only when the thread cannot be
  // started; connecting happens on the thread, which logs its failure.
  static errors::Result<StatusPublisherHandle> start(std::shared_ptr<ConsoleState> state, std::string message_xsub);

  StatusPublisherHandle(StatusPublisherHandle&&) noexcept = default;
  StatusPublisherHandle& operator=(StatusPublisherHandle&&) = delete;
  // Raises the flag and joins with the 2 s limit.
  ~StatusPublisherHandle();

  // Asks the thread to end, without waiting.
  void raise_stop();
  // Raises the flag and joins with the 2 s limit; a second join does nothing.
  void join();

 private:
  StatusPublisherHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}

  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

}  // namespace korvane::console
