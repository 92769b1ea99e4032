// The console's control plane: the receiving end of the registrations nodes
// send when they create endpoints. Three names are served both as services
// on the service bus (three worker threads, each answering with an empty
// body) and as topics on the message bus (the "korv-console-ctl" thread):
//
//   "/korvane/topology/register"    TopologyRegister   record or refresh an endpoint
//   "/korvane/topology/unregister"  TopologyUnregister remove an endpoint
//   "/korvane/topic_type/register"  TopicTypeRegister  record a topic's type
//
// A registration whose endpoint id, node name, topic or type name is longer
// than kMaxRegistrationText is refused with a warning event.
//
// Whenever a topic's subscriber records change (a registration, an
// unregistration, a replacement or an expiry) the topic's new subscriber
// count goes out on "/korvane/topic_demand" as a TopicDemand.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console/state.hpp"
#include "errors/error.hpp"
#include "message_bus/publisher.hpp"
#include "service_bus/worker_thread.hpp"

namespace korvane::console {

namespace control_plane {

inline constexpr std::string_view kTopologyRegister = "/korvane/topology/register";
inline constexpr std::string_view kTopologyUnregister = "/korvane/topology/unregister";
inline constexpr std::string_view kTopicTypeRegister = "/korvane/topic_type/register";
inline constexpr std::string_view kTopicDemand = "/korvane/topic_demand";
inline constexpr std::string_view kLogTarget = "korvane::console::control_plane";
// The most one text of a registration may hold, once trimmed. Whatever is
// stored is kept, logged and sent out again on every status cycle, so a
// registration with a longer text is refused whole, with a warning event
// ("refused {message} on {name}: {field} of {n} bytes (at most 1024)").
inline constexpr std::size_t kMaxRegistrationText = 1024;

// The one publisher of topic demand, shared by the four receiving threads
// and the registry's expiry. A topic's count is taken and sent under one
// lock, so concurrent changes go out in the order they were counted.
class DemandPublisher {
 public:
  explicit DemandPublisher(message_bus::Publisher publisher) : publisher_(std::move(publisher)) {}

  // Sweeps expired records, then counts and publishes the topic's
  // subscribers; a failed send is logged.
  void publish(TopologyRegistry& registry, const std::string& topic);

 private:
  std::mutex mutex_;
  message_bus::Publisher publisher_;
};

// Applies one registration received under `name`; other names are ignored.
void handle_message(ConsoleState& state, DemandPublisher* demand, std::string_view name, std::string_view body);

void publish_topic_demand(DemandPublisher& demand, TopologyRegistry& registry, const std::string& topic);

}  // namespace control_plane

class ControlPlaneHandle {
 public:
  // Endpoints in connect form. Fails when a thread cannot be started; what
  // had started by then is stopped first.
  static errors::Result<ControlPlaneHandle> start(std::shared_ptr<ConsoleState> state,
                                                  const std::string& message_xpub, const std::string& message_xsub,
                                                  const std::string& service_backend);

  ControlPlaneHandle(ControlPlaneHandle&&) noexcept = default;
  ControlPlaneHandle& operator=(ControlPlaneHandle&&) = delete;
  ~ControlPlaneHandle();

  // Asks the subscriber thread to end, without waiting.
  void raise_stop();
  // Raises the flag, joins the subscriber thread within 2 s (a warning when
  // it does not end), then stops the three workers. Repeatable.
  void stop();

 private:
  ControlPlaneHandle(std::shared_ptr<ConsoleState> state, std::shared_ptr<std::atomic<bool>> stop,
                     std::shared_ptr<control_plane::DemandPublisher> demand)
      : state_(std::move(state)), stop_(std::move(stop)), demand_(std::move(demand)) {}
  void stop_workers();

  std::shared_ptr<ConsoleState> state_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<control_plane::DemandPublisher> demand_;
  std::thread thread_;
  std::vector<service_bus::WorkerThread> workers_;
};

}  // namespace korvane::console
