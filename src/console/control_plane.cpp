/*
 * Decodes registrations from two transports, applies them to the shared ConsoleState and publishes
 * subscriber counts in response. Service workers and the subscriber thread both end in
 * handle_message, so a registration is handled the same way whichever route it took. Register and
 * unregister ask for a count directly, while removals the registry reports come through the hook
 * that start installs. Shutdown follows a fixed order: flag, subscriber thread, workers, hook.
 */
#include "console/control_plane.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <exception>
#include <system_error>

#include "common/current_exception.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "console/join.hpp"
#include "discovery/http.hpp"
#include "generated/codec.hpp"
#include "korvane_interfaces/msg/v1/control_plane.pb.h"
#include "message_bus/subscriber.hpp"
#include "zmq_helpers/context.hpp"

namespace korvane::console {
namespace control_plane {
namespace {

namespace pb = korvane_interfaces::msg::v1;
using discovery::http::trim_white_space;

// Drives both the service workers and the topic subscriptions. handle_message needs a branch for
// each name here, since it ignores names it does not know. The views refer to string literals, so
// a worker's lambda can keep one for as long as it runs.
constexpr std::array<std::string_view, 3> kNames{kTopologyRegister, kTopologyUnregister, kTopicTypeRegister};
constexpr std::int32_t kHighWaterMark = 8;
// Bounds a send made while DemandPublisher holds its mutex, and with it how long the other
// receiving threads queue behind that send.
constexpr std::int32_t kDemandSendTimeoutMs = 50;
// The longest a quiet receive delays the check of the stop flag; it has to stay well under the
// join limit that stop applies.
constexpr std::chrono::milliseconds kReceiveSlice{200};
// Keeps a lasting receive error from spinning the loop: at 50 ms a pause, it logs at most about 20
// warnings a second.
constexpr std::chrono::milliseconds kReceiveErrorPause{50};

// Both members are views, so a Field is good only while the decoded message it points into is
// alive.
struct Field {
  std::string_view name;
  std::string_view text;
};

// True, after a warning event from `source`, when a text of `fields` is
// longer than a registration may carry.
bool refused_as_overlong(ConsoleState& state, std::string_view source, std::string_view message,
                         std::string_view name, std::initializer_list<Field> fields) {
  // The first overlong field decides, so one registration causes at most one warning event. Sizes
  // are bytes, not characters: 1024 passes and 1025 is refused. The event carries the length and
  // not the text, which keeps the overlong text itself out of the log.
  for (const Field& field : fields) {
    if (field.text.size() <= kMaxRegistrationText) continue;
    state.events().emit("WARN", std::string(source),
                        fmt::format("refused {} on {}: {} of {} bytes (at most {})", message, name, field.name,
                                    field.text.size(), kMaxRegistrationText));
    return true;
  }
  return false;
}

void apply_register(ConsoleState& state, DemandPublisher* demand, std::string_view name, std::string_view body) {
  auto message = generated::decode<pb::TopologyRegister>(body);
  if (!message) {
    KORVANE_WARN(kLogTarget, "invalid TopologyRegister on {}", name);
    return;
  }
  // The trimmed texts are views into the decoded message; they become strings of their own only
  // when handed to the registry.
  const std::string_view id = trim_white_space(message->endpoint_id());
  const std::string_view node = trim_white_space(message->node_name());
  const std::string_view topic = trim_white_space(message->topic());
  // Checked before the kind and the empty texts, so an overlong registration is reported even if
  // it would have been dropped silently below.
  if (refused_as_overlong(state, "topology", "TopologyRegister", name,
                          {{"endpoint_id", id}, {"node_name", node}, {"topic", topic}})) {
    return;
  }
  const std::optional<EndpointKind> kind = EndpointKind::parse(message->kind());
  // A text of nothing but white space is empty after trimming and counts as missing. Such
  // registrations are dropped without a log line.
  if (!kind || id.empty() || node.empty() || topic.empty()) return;
  state.topology().register_endpoint(std::string(id), std::string(node), *kind, std::string(topic));
  // Publishes on each accepted subscriber registration, a refresh included, so the count goes out
  // even when it has not changed. The publisher is null when its connection failed at start.
  if (demand != nullptr && *kind == EndpointKind::Subscriber) {
    publish_topic_demand(*demand, state.topology(), std::string(topic));
  }
}

void apply_unregister(ConsoleState& state, DemandPublisher* demand, std::string_view name, std::string_view body) {
  auto message = generated::decode<pb::TopologyUnregister>(body);
  if (!message) {
    KORVANE_WARN(kLogTarget, "invalid TopologyUnregister on {}", name);
    return;
  }
  const std::string_view id = trim_white_space(message->endpoint_id());
  if (id.empty()) return;
  // Only the id is read from the message; the kind and topic needed for the demand come from the
  // record that was removed. An id the registry does not return a record for publishes nothing.
  const std::optional<EndpointRecord> removed = state.topology().unregister(id);
  if (removed && demand != nullptr && removed->kind == EndpointKind::Subscriber) {
    publish_topic_demand(*demand, state.topology(), removed->topic);
  }
}

void apply_topic_type(ConsoleState& state, std::string_view name, std::string_view body) {
  auto message = generated::decode<pb::TopicTypeRegister>(body);
  if (!message) {
    KORVANE_WARN(kLogTarget, "invalid TopicTypeRegister on {}", name);
    return;
  }
  const std::string_view topic = trim_white_space(message->topic());
  const std::string_view type_name = trim_white_space(message->type_name());
  if (refused_as_overlong(state, "topic-registry", "TopicTypeRegister", name,
                          {{"topic", topic}, {"type_name", type_name}})) {
    return;
  }
  if (topic.empty() || type_name.empty()) return;
  if (state.topic_types().register_type(std::string(topic), std::string(type_name))) {
    state.events().emit("INFO", "topic-registry", fmt::format("registered {} -> {}", topic, type_name));
  }
}

// Returns null instead of an error, so the console still takes registrations when demand cannot be
// published; that is why the callers test the pointer. A failure to set the send timeout is only
// logged, and the publisher is used regardless.
std::shared_ptr<DemandPublisher> connect_demand_publisher(const std::string& message_xsub) {
  auto publisher = message_bus::Publisher::with_zmq_hwm(zmq_helpers::make_context(), message_xsub,
                                                        kHighWaterMark, kHighWaterMark);
  if (!publisher) {
    KORVANE_WARN(kLogTarget, "topic demand publisher connect failed: {}", publisher.error().to_string());
    return nullptr;
  }
  if (auto set = publisher->set_send_timeout_ms(kDemandSendTimeoutMs); !set) {
    KORVANE_WARN(kLogTarget, "topic demand publisher sndtimeo: {}", set.error().to_string());
  }
  return std::make_shared<DemandPublisher>(std::move(*publisher));
}

// Body of the subscriber thread. A failed connection or subscription logs an error and ends it,
// while the service workers, which do not depend on it, keep receiving.
void receive_registrations(const std::string& message_xpub, const std::atomic<bool>& stop, ConsoleState& state,
                           DemandPublisher* demand) {
  auto subscriber = message_bus::Subscriber::with_context_hwm(zmq_helpers::make_context(), message_xpub,
                                                              kHighWaterMark, kHighWaterMark);
  if (!subscriber) {
    KORVANE_ERROR(kLogTarget, "console control-plane subscribe failed: {}", subscriber.error().to_string());
    return;
  }
  for (std::string_view name : kNames) {
    if (auto subscribed = subscriber->subscribe(name); !subscribed) {
      KORVANE_ERROR(kLogTarget, "console control-plane subscribe {}: {}", name, subscribed.error().to_string());
      return;
    }
  }
  while (!stop.load()) {
    // A timeout is the normal end of a quiet slice and is not logged; it just brings the loop back
    // to the stop flag.
    auto message = subscriber->receive(kReceiveSlice);
    if (message) {
      handle_message(state, demand, message->topic, message->payload);
    } else if (message.error().kind() != errors::BusErrorKind::Timeout) {
      KORVANE_WARN(kLogTarget, "console control-plane receive: {}", message.error().to_string());
      std::this_thread::sleep_for(kReceiveErrorPause);
    }
  }
}

}  // namespace

void DemandPublisher::publish(TopologyRegistry& registry, const std::string& topic) {
  // Swept before the lock: a sweep reports what it removed through this
  // very publisher.
  registry.sweep_expired();
  // A std::mutex cannot be locked again by the thread that holds it, so nothing below may trigger
  // the removal hook. That is why the count is taken with the unswept variant.
  std::lock_guard lock(mutex_);
  pb::TopicDemand demand;
  demand.set_topic(topic);
  const std::uint64_t subscribers = registry.counts_for_topic_unswept(topic).subscribers;
  // Clamped because the message field has 32 bits: a plain cast would turn 4294967296 subscribers
  // into 0, whereas this sends 4294967295.
  demand.set_subscribers(static_cast<std::uint32_t>(std::min<std::uint64_t>(subscribers, UINT32_MAX)));
  if (auto sent = publisher_.publish(kTopicDemand, generated::encode(demand)); !sent) {
    KORVANE_WARN(kLogTarget, "publish topic demand {}: {}", topic, sent.error().to_string());
  }
}

void publish_topic_demand(DemandPublisher& demand, TopologyRegistry& registry, const std::string& topic) {
  demand.publish(registry, topic);
}

// Runs on several threads at once and takes no lock of its own, so whatever it reaches through the
// state must stand concurrent calls.
void handle_message(ConsoleState& state, DemandPublisher* demand, std::string_view name, std::string_view body) {
  if (name == kTopologyRegister) {
    apply_register(state, demand, name, body);
  } else if (name == kTopologyUnregister) {
    apply_unregister(state, demand, name, body);
  } else if (name == kTopicTypeRegister) {
    apply_topic_type(state, name, body);
  }
}

}  // namespace control_plane

using namespace control_plane;

errors::Result<ControlPlaneHandle> ControlPlaneHandle::start(std::shared_ptr<ConsoleState> state,
                                                             const std::string& message_xpub,
                                                             const std::string& message_xsub,
                                                             const std::string& service_backend) {
  auto demand = connect_demand_publisher(message_xsub);
  // Built before any thread starts, so that its destructor covers each way out of this function.
  ControlPlaneHandle handle(state, std::make_shared<std::atomic<bool>>(false), demand);
  if (demand) {
    // The registry outlives the hook: the hook is cleared at stop and the
    // registry belongs to the state the handle holds.
    std::weak_ptr<DemandPublisher> weak = demand;
    TopologyRegistry* registry = &state->topology();
    // Installed before the threads start, so removals caused by the first registrations are
    // already reported. The weak pointer keeps the registry from holding the publisher alive; once
    // the publisher is gone, the hook does nothing.
    state->topology().set_subscriber_removed_hook([weak, registry](const std::string& topic) {
      if (auto publisher = weak.lock()) publisher->publish(*registry, topic);
    });
  }
  // On a failure below, `handle` goes out of scope and stops what started.
  try {
    for (std::string_view name : kNames) {
      handle.workers_.push_back(service_bus::WorkerThread::spawn_service(
          std::string(name), service_backend, [state, demand, name](std::string_view body) {
            handle_message(*state, demand.get(), name, body);
            // The reply is empty whether the registration was applied, refused or ignored, so a
            // caller cannot tell these apart.
            return std::string();
          }));
    }
    // Captures shared pointers and a copy of the address, nothing of the handle itself: the thread
    // may outlive the handle when the join in stop runs out of time.
    handle.thread_ = std::thread([state, demand, stop = handle.stop_, message_xpub] {
      common::set_current_thread_name("korv-console-ctl");
      // An exception leaving a thread's function would terminate the process, so it is logged here
      // and only this thread ends.
      try {
        receive_registrations(message_xpub, *stop, *state, demand.get());
      } catch (...) {
        KORVANE_ERROR(kLogTarget, "korv-console-ctl thread panicked: {}",
                      common::describe_current_exception());
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(errors::Error(fmt::format("failed to spawn thread: {}", e.what())));
  }
  // The handle is moved into the result, and the emptied local still runs stop in its destructor.
  // The null checks on the flag and the state there make that harmless.
  return handle;
}

void ControlPlaneHandle::stop_workers() {
  // Each worker notices its flag within its own poll slice; stopped side by
  // side they take one slice in all instead of one each.
  std::vector<std::thread> stoppers;
  for (service_bus::WorkerThread& worker : workers_) {
    try {
      stoppers.emplace_back([&worker] { std::move(worker).stop(); });
    } catch (const std::system_error&) {
      // Without a thread for the stopper, this worker is stopped in place, which is slower but
      // leaves none running.
      std::move(worker).stop();
    }
  }
  // The stoppers hold references to elements of workers_, so they must all finish before the
  // vector is cleared.
  for (std::thread& stopper : stoppers) stopper.join();
  workers_.clear();
}

void ControlPlaneHandle::raise_stop() {
  if (stop_) stop_->store(true);
}

void ControlPlaneHandle::stop() {
  raise_stop();
  // False for a thread that never started, as after a failed start, and for a moved-from handle.
  if (thread_.joinable() && !join_within(std::move(thread_))) {
    KORVANE_WARN(kLogTarget, "console control-plane thread did not exit within {}",
                 common::duration_debug(kConsoleJoinLimit));
  }
  stop_workers();
  // Cleared after the workers have stopped, so removals they make while finishing can still be
  // published.
  if (state_) state_->topology().set_subscriber_removed_hook(nullptr);
}

ControlPlaneHandle::~ControlPlaneHandle() { stop(); }

}  // namespace korvane::console
