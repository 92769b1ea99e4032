/*
 * Turns the console's state into protobuf messages and sends them from one background thread.
 * StatusPublisherHandle::start spawns the thread, run_publisher opens the socket there, and Cycle
 * alternates between a round of snapshots and a second of event forwarding until the stop flag is
 * raised or the event feed disconnects. The encoders take their input and return bytes without
 * touching the socket. The stop flag is the one thing the handle and the thread both use to talk
 * to each other, and join raises it before waiting.
 */
#include "console/bus_publish.hpp"

#include <google/protobuf/arena.h>
#include <malloc.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "common/current_exception.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "console/join.hpp"
#include "console/rounding.hpp"
#include "console/status_snapshot.hpp"
#include "console/topology_graph.hpp"
#include "generated/codec.hpp"
#include "korvane_interfaces/msg/v1/event.pb.h"
#include "korvane_interfaces/msg/v1/stats.pb.h"
#include "korvane_interfaces/msg/v1/status.pb.h"
#include "korvane_interfaces/msg/v1/topology.pb.h"
#include "message_bus/publisher.hpp"
#include "zmq_helpers/context.hpp"

namespace korvane::console {
namespace bus_publish {
namespace {

namespace pb = korvane_interfaces::msg::v1;

// The mark counts messages: the five snapshots of one cycle fit, the ten of two cycles do not.
constexpr std::int32_t kHighWaterMark = 8;
constexpr std::int32_t kSendTimeoutMs = 50;
constexpr std::chrono::seconds kCycle{1};
// How soon a stop is noticed while the thread waits for events.
constexpr std::chrono::milliseconds kStopCheck{20};
// What the console's largest snapshots (a full registry before its expiry)
// left free stays resident unless handed back: the allocator keeps free
// chunks between chunks in use. Handed back once the snapshots shrank to
// half or less and by this much.
constexpr std::size_t kTrimAfterShrink = 4 * 1024 * 1024;

// Remembers the largest cycle since the last trim and compares each new one with it. The encoded
// size stands in for the memory a cycle needed, which is not measured itself.
class FreeMemoryTrim {
 public:
  // Both limits must be met. With a largest cycle of 20 MiB, one of 12 MiB trims nothing (24 >
  // 20), one of 9 MiB does (18 <= 20, and 11 MiB less). From 6 MiB down to 3 MiB the half is
  // reached but the 4 MiB is not, so small swings never cost a trim.
  void after_cycle(std::size_t cycle_bytes) {
    largest_ = std::max(largest_, cycle_bytes);
    if (cycle_bytes * 2 > largest_ || largest_ - cycle_bytes < kTrimAfterShrink) return;
    malloc_trim(0);
    // The smaller size becomes the new mark; otherwise each later cycle of that size would trim
    // again.
    largest_ = cycle_bytes;
  }

 private:
  std::size_t largest_ = 0;  // of the cycles since the last trim
};

// Holds references only, so the state, the publisher and the flag must outlive it; run_publisher
// keeps all three alive for the length of run().
class Cycle {
 public:
  Cycle(ConsoleState& state, message_bus::Publisher& publisher, const std::atomic<bool>& stop)
      : state_(state), publisher_(publisher), stop_(stop) {}

  void run() {
    // One listener serves the whole run, so the backlog is sent once, ahead of the first
    // snapshots, and not again in each cycle.
    EventListener listener = state_.events().listen();
    for (const SharedLogEntry& entry : listener.take_backlog()) {
      if (stopped()) return;
      send(kEventsTopic, encode_event(*entry));
    }
    // All the work is in the condition: a stop during the snapshots skips the forwarding, and a
    // false from either half ends the thread's work.
    while (publish_snapshots() && forward_events(listener)) {
    }
  }

 private:
  bool stopped() const { return stop_.load(); }

  // The result is dropped on purpose: a failed send is neither retried nor a reason to end the
  // loop.
  void send(std::string_view topic, const std::string& payload) { (void)publisher_.publish(topic, payload); }

  // False when a stop ended the cycle.
  bool publish_snapshots() {
    using Encoder = std::string (*)(ConsoleState&);
    // The table's order is the order of sending.
    constexpr std::pair<std::string_view, Encoder> kSnapshots[] = {{kStatusTopic, encode_status},
                                                                   {kTopicsTopic, encode_topics},
                                                                   {kServicesTopic, encode_services},
                                                                   {kActionsTopic, encode_actions},
                                                                   {kTopologyTopic, encode_topology}};
    std::size_t cycle_bytes = 0;
    for (const auto& [topic, encode] : kSnapshots) {
      // Asked before each snapshot, so a stop waits for at most one encoding and its send, not for
      // the whole round.
      if (stopped()) return false;
      const std::string payload = encode(state_);
      cycle_bytes += payload.size();
      send(topic, payload);
    }
    // Runs after the loop, when the payload strings are already freed and their memory can be
    // handed back. A round cut short by a stop is not counted, as its partial size would look like
    // a shrink.
    trim_.after_cycle(cycle_bytes);
    return true;
  }

  // Forwards events for one second; false when a stop or the end of the
  // feed ends the thread.
  bool forward_events(EventListener& listener) {
    // The second starts once the snapshots are out, so a full cycle lasts one second plus the time
    // to encode and send them. The steady clock keeps changes of the system time from stretching
    // or cutting it.
    const auto deadline = std::chrono::steady_clock::now() + kCycle;
    for (;;) {
      if (stopped()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return true;
      // Waits 20 ms at most, and less near the end: 990 ms into the second, the wait is 10 ms.
      auto next = listener.recv_until(std::min(deadline, now + kStopCheck));
      if (next) {
        send(kEventsTopic, encode_event(**next));
      } else if (next.error().kind == common::RecvError::Disconnected) {
        return false;
      }
    }
  }

  ConsoleState& state_;
  message_bus::Publisher& publisher_;
  const std::atomic<bool>& stop_;
  FreeMemoryTrim trim_;
};

// Runs on the publisher thread and returns only when its work is over. A failed connect is logged
// and not retried, so nothing is published for the rest of this handle's life.
void run_publisher(const std::string& endpoint, ConsoleState& state, const std::atomic<bool>& stop) {
  auto publisher = message_bus::Publisher::with_zmq_hwm(zmq_helpers::make_context(), endpoint, kHighWaterMark,
                                                        kHighWaterMark);
  if (!publisher) {
    KORVANE_ERROR(kLogTarget, "console status publisher connect failed: {}", publisher.error().to_string());
    return;
  }
  // Not fatal: without the timeout set, publishing still goes ahead.
  if (auto set = publisher->set_send_timeout_ms(kSendTimeoutMs); !set) {
    KORVANE_WARN(kLogTarget, "console status publisher sndtimeo: {}", set.error().to_string());
  }
  Cycle(state, *publisher, stop).run();
}

// The optional type name stays unset when no type is registered. The sparkline holds no history: a
// rate of 2.5 gives twenty points of 2.5, the same rounded value as the rate field.
void fill_topic(pb::TopicStats& out, const MergedTopic& topic) {
  out.set_name(topic.rate.name);
  if (topic.type_name) out.set_type_name(*topic.type_name);
  const double rate = round3(topic.rate.msg_per_sec);
  out.set_msg_per_sec(rate);
  out.set_bytes_per_sec(byte_rate(topic.rate.bytes_per_sec));
  out.set_last_seen(topic.rate.last_seen);
  out.set_total_msgs(topic.rate.total_msgs);
  out.mutable_sparkline()->Reserve(kSparklineLength);
  for (std::size_t i = 0; i < kSparklineLength; ++i) out.add_sparkline(rate);
  out.set_subscribers(topic.counts.subscribers);
  out.set_publishers(topic.counts.publishers);
}

}  // namespace

// Each round takes the smallest name at the three positions and advances every input that stands
// on it. Rates {b}, types {a, b} and counts {c} give a with a type only, b with rate and type, and
// c with counts only. An unsorted input or a repeated name would split one topic into several
// rows.
std::vector<MergedTopic> merge_topic_stats(const RateView& rates,
                                           const std::vector<std::pair<std::string, std::string>>& types,
                                           const std::map<std::string, PubSubCounts>& counts) {
  // All three inputs are sorted by topic: one pass over each merges them.
  std::vector<MergedTopic> merged;
  // A lower bound: every rate row yields one merged row, and topics without traffic come on top.
  merged.reserve(rates.topics.size());
  auto rate = rates.topics.begin();
  auto type = types.begin();
  auto count = counts.begin();
  for (;;) {
    const std::string* next = nullptr;
    if (rate != rates.topics.end()) next = &rate->name;
    if (type != types.end() && (next == nullptr || type->first < *next)) next = &type->first;
    if (count != counts.end() && (next == nullptr || count->first < *next)) next = &count->first;
    if (next == nullptr) break;
    MergedTopic topic;
    // Set first so that a topic without traffic still has its name; a matching rate row then
    // overwrites the whole row, with the same name in it. The two checks below compare against
    // this copy.
    topic.rate.name = *next;
    if (rate != rates.topics.end() && rate->name == *next) topic.rate = *rate++;
    if (type != types.end() && type->first == topic.rate.name) topic.type_name = (type++)->second;
    if (count != counts.end() && count->first == topic.rate.name) topic.counts = (count++)->second;
    merged.push_back(std::move(topic));
  }
  return merged;
}

// Text is passed as pointer and length, so it need not end in a null byte.
std::string encode_status(ConsoleState& state) {
  const StatusSnapshot s = status_snapshot(state, state.status_views());
  pb::BrokerStatus status;
  status.set_status(s.status.data(), s.status.size());
  status.set_version(s.version.data(), s.version.size());
  status.set_uptime(s.uptime);
  status.set_pid(s.pid);
  status.set_grpc_addr(s.grpc_addr.data(), s.grpc_addr.size());
  status.set_web_addr(s.web_addr.data(), s.web_addr.size());
  status.set_msg_bus_x_sub(s.msg_bus_x_sub.data(), s.msg_bus_x_sub.size());
  status.set_msg_bus_x_pub(s.msg_bus_x_pub.data(), s.msg_bus_x_pub.size());
  status.set_svc_fe(s.svc_fe.data(), s.svc_fe.size());
  status.set_svc_be(s.svc_be.data(), s.svc_be.size());
  status.set_act_fe(s.act_fe.data(), s.act_fe.size());
  status.set_act_be(s.act_be.data(), s.act_be.size());
  status.set_msg_per_sec(s.msg_per_sec);
  status.set_bytes_per_sec(s.bytes_per_sec);
  status.set_svc_calls_per_sec(s.svc_calls_per_sec);
  status.set_act_runs_per_sec(s.act_runs_per_sec);
  status.set_total_messages(s.total_messages);
  status.set_total_errors(s.total_errors);
  return generated::encode(status);
}

std::string encode_topics(ConsoleState& state) {
  // The three views are taken one after another, not at one instant, so a new topic may be in one
  // and not yet in another. The merge then leaves that part empty.
  const auto rates = state.shared_rates();
  const auto types = state.topic_types().shared_snapshot();
  const auto counts = state.topology().counts_by_topic();
  const std::vector<MergedTopic> merged = merge_topic_stats(*rates, *types, counts);
  // Thousands of small messages: one arena instead of an allocation each.
  google::protobuf::Arena arena;
  // The arena owns the list and its topics and frees them together when the function returns, so
  // the list must not be deleted or kept. The encoded string is a separate object and outlives it.
  auto& list = *google::protobuf::Arena::CreateMessage<pb::TopicStatsList>(&arena);
  list.mutable_topics()->Reserve(static_cast<int>(merged.size()));
  for (const MergedTopic& topic : merged) fill_topic(*list.add_topics(), topic);
  return generated::encode(list);
}

// Only the call rate is rounded here; the average latency goes out as the row holds it.
std::string encode_services(ConsoleState& state) {
  pb::ServiceStatsList list;
  const auto rates = state.shared_service_rates();
  for (const ServiceRate& row : rates->services) {
    pb::ServiceStats& out = *list.add_services();
    out.set_name(row.name);
    out.set_calls(row.calls);
    out.set_calls_per_sec(round3(row.calls_per_sec));
    out.set_errors(row.errors);
    out.set_timeouts(row.timeouts);
    out.set_avg_latency_ms(row.avg_latency_ms);
    out.set_last_call_at(row.last_call_at);
    out.set_workers(row.workers);
  }
  return generated::encode(list);
}

// Works like encode_services: the run rate is rounded here, the average duration is not.
std::string encode_actions(ConsoleState& state) {
  pb::ActionStatsList list;
  const auto rates = state.shared_action_rates();
  for (const ActionRate& row : rates->actions) {
    pb::ActionStats& out = *list.add_actions();
    out.set_name(row.name);
    out.set_runs(row.runs);
    out.set_runs_per_sec(round3(row.runs_per_sec));
    out.set_active(row.active);
    out.set_errors(row.errors);
    out.set_avg_duration_ms(row.avg_duration_ms);
    out.set_last_run_at(row.last_run_at);
  }
  return generated::encode(list);
}

// Nodes without a type name or a message rate leave those fields unset instead of sending an empty
// text or a zero.
std::string encode_topology(ConsoleState& state) {
  const TopologyGraph graph = topology_graph(state);
  google::protobuf::Arena arena;
  auto& snapshot = *google::protobuf::Arena::CreateMessage<pb::TopologySnapshot>(&arena);
  for (const TopologyGraphNode& node : graph.nodes) {
    pb::TopologyNode& out = *snapshot.add_nodes();
    out.set_id(node.id);
    out.set_kind(node.kind);
    out.set_label(node.label);
    if (node.type_name) out.set_type_name(*node.type_name);
    if (node.msg_per_sec) out.set_msg_per_sec(*node.msg_per_sec);
  }
  for (const TopologyGraphEdge& edge : graph.edges) {
    pb::TopologyEdge& out = *snapshot.add_edges();
    out.set_id(edge.id);
    out.set_source(edge.source);
    out.set_target(edge.target);
    out.set_kind(edge.kind);
    out.set_topic(edge.topic);
  }
  return generated::encode(snapshot);
}

std::string encode_event(const LogEntryDto& entry) {
  pb::ConsoleEvent event;
  event.set_id(entry.id);
  event.set_ts(entry.ts);
  event.set_level(entry.level);
  event.set_source(entry.source);
  event.set_message(entry.message);
  return generated::encode(event);
}

// Takes the thread by value, so the caller's thread object is empty afterwards whether or not the
// wait succeeded.
void join_with_timeout(std::thread thread) {
  if (!join_within(std::move(thread))) {
    KORVANE_WARN(kLogTarget, "console background thread did not exit within {}",
                 common::duration_debug(kConsoleJoinLimit));
  }
}

}  // namespace bus_publish

errors::Result<StatusPublisherHandle> StatusPublisherHandle::start(std::shared_ptr<ConsoleState> state,
                                                                   std::string message_xsub) {
  // Shared ownership matters when the join limit runs out: the thread may then outlive the handle
  // and still reads the flag.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    // The flag is copied in because the handle needs it too, while the state and the endpoint are
    // moved in. The thread's own share of the state keeps it alive until the thread ends.
    std::thread thread([state = std::move(state), stop, endpoint = std::move(message_xsub)] {
      common::set_current_thread_name("korv-console-pub");
      try {
        bus_publish::run_publisher(endpoint, *state, *stop);
      } catch (...) {
        KORVANE_ERROR(bus_publish::kLogTarget, "korv-console-pub thread panicked: {}",
                      common::describe_current_exception());
      }
    });
    return StatusPublisherHandle(std::move(stop), std::move(thread));
  } catch (const std::system_error& e) {
    return std::unexpected(errors::Error(fmt::format("failed to spawn thread: {}", e.what())));
  }
}

void StatusPublisherHandle::raise_stop() {
  // The pointer is null in a handle that was moved from.
  if (stop_) stop_->store(true);
}

void StatusPublisherHandle::join() {
  raise_stop();
  // Moving the thread out leaves thread_ not joinable, which is what makes a second join, or the
  // destructor after a join, do nothing.
  if (thread_.joinable()) bus_publish::join_with_timeout(std::move(thread_));
}

// Destroying a std::thread that is still joinable would terminate the program. A moved-from handle
// has neither flag nor thread, so this does nothing for it.
StatusPublisherHandle::~StatusPublisherHandle() { join(); }

}  // namespace korvane::console
