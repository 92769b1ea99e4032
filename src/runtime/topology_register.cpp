/*
 * Keeps an endpoint registered by repeated posts until its guard is destroyed. start() builds the
 * guard and gives a detached thread copies of its strings and a shared stop flag. The destructor
 * raises that flag, then posts the unregistration on its own thread without waiting for the other
 * to end.
 */
#include "runtime/topology_register.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "generated/codec.hpp"
#include "korvane_interfaces/msg/v1/control_plane.pb.h"
#include "runtime/control_plane.hpp"

namespace korvane::runtime {

namespace topology_register {

void post_register(const std::string& endpoint, const std::string& endpoint_id, const std::string& node_name,
                   const std::string& kind, const std::string& topic) {
  korvane_interfaces::msg::v1::TopologyRegister request;
  request.set_endpoint_id(endpoint_id);
  request.set_node_name(node_name);
  request.set_kind(kind);
  request.set_topic(topic);
  const auto failure =
      control_plane::post(endpoint, control_plane::kTopologyRegisterService, generated::encode(request));
  if (failure) KORVANE_WARN(kLogTarget, "topology register {} ({} {}): {}", endpoint_id, kind, topic, *failure);
}

}  // namespace topology_register

namespace {

void post_unregister(const std::string& endpoint, const std::string& endpoint_id) {
  korvane_interfaces::msg::v1::TopologyUnregister request;
  request.set_endpoint_id(endpoint_id);
  const auto failure =
      control_plane::post(endpoint, control_plane::kTopologyUnregisterService, generated::encode(request));
  if (failure) KORVANE_WARN(topology_register::kLogTarget, "topology unregister {}: {}", endpoint_id, *failure);
}

// Owned by the refresh thread, because the guard and its strings may be gone while a post is still
// under way.
struct RefreshCopies {
  std::string endpoint;
  std::string endpoint_id;
  std::string node_name;
  std::string kind;
  std::string topic;
};

void refresh_loop(const RefreshCopies& copies, TopologyEndpointGuard::StopFlag& stop) {
  while (!stop.is_set()) {
    // Waiting comes first, as the caller has already registered once. The post's own time adds to
    // the interval: at 10 s with posts of 1 s, they start at about 10, 21 and 32 s.
    if (stop.wait_for(control_plane::timing().refresh_interval)) return;
    topology_register::post_register(copies.endpoint, copies.endpoint_id, copies.node_name, copies.kind,
                                     copies.topic);
  }
}

void spawn_refresh(RefreshCopies copies, std::shared_ptr<TopologyEndpointGuard::StopFlag> stop) {
  try {
    // An exception that left the thread function would terminate the process, hence the inner
    // catch; the outer one handles a failed start.
    std::thread([copies = std::move(copies), stop = std::move(stop)] {
      common::set_current_thread_name("korv-topo-refresh");
      try {
        refresh_loop(copies, *stop);
      } catch (...) {
        // Best effort: a refresh that throws ends this endpoint's refreshes.
      }
    }).detach();
  } catch (const std::system_error&) {
    // A guard whose thread cannot start is only registered once.
  }
}

}  // namespace

void TopologyEndpointGuard::StopFlag::raise() {
  {
    // The lock matters although the flag is atomic: without it, the store and the notify could
    // both fall between the waiter's check and its sleep, and the thread would sleep out the whole
    // period.
    std::lock_guard lock(mu_);
    set_.store(true);
  }
  cv_.notify_all();
}

bool TopologyEndpointGuard::StopFlag::wait_for(std::chrono::nanoseconds period) {
  std::unique_lock lock(mu_);
  // Returns at once when the flag is already up; a spurious wake-up resumes the wait for the time
  // left.
  return cv_.wait_for(lock, period, [this] { return set_.load(); });
}

TopologyEndpointGuard::TopologyEndpointGuard(std::string endpoint_id, std::string endpoint, std::string node_name,
                                             std::string kind, std::string topic)
    : endpoint_id_(std::move(endpoint_id)),
      endpoint_(std::move(endpoint)),
      node_name_(std::move(node_name)),
      kind_(std::move(kind)),
      topic_(std::move(topic)),
      stop_(std::make_shared<StopFlag>()) {}

std::shared_ptr<TopologyEndpointGuard> TopologyEndpointGuard::start(std::string endpoint_id, std::string endpoint,
                                                                    std::string node_name, std::string kind,
                                                                    std::string topic) {
  std::shared_ptr<TopologyEndpointGuard> guard(new TopologyEndpointGuard(
      std::move(endpoint_id), std::move(endpoint), std::move(node_name), std::move(kind), std::move(topic)));
  if (!guard->endpoint_.empty()) {
    // Copied from the guard's members, since the parameters were moved from above.
    spawn_refresh(RefreshCopies{guard->endpoint_, guard->endpoint_id_, guard->node_name_, guard->kind_, guard->topic_},
                  guard->stop_);
  }
  return guard;
}

TopologyEndpointGuard::~TopologyEndpointGuard() {
  // Raised before the post, which may block, so the refresh thread learns of the stop without that
  // delay.
  stop_->raise();
  if (endpoint_.empty()) return;
  try {
    post_unregister(endpoint_, endpoint_id_);
  } catch (...) {
    // Releasing an endpoint never fails; the console's expiry covers a lost
    // unregistration.
  }
}

bool TopologyEndpointGuard::stopped() const { return stop_->is_set(); }

}  // namespace korvane::runtime
