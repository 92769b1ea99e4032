// Registration of one node endpoint (publisher, subscriber, service client
// or server, action client or server) with the broker's control plane, so
// the console can draw the running system.
//
// Best effort: a post that fails or gets no answer within the call time-out
// is logged at warning level (target "korvane::runtime::topology_register")
// and otherwise ignored. post_register and the unregistration on release run
// on the calling thread and so take up to the time-out each while no control
// plane answers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace korvane::runtime {

namespace topology_register {

inline constexpr std::string_view kLogTarget = "korvane::runtime::topology_register";

// Posts TopologyRegister {endpoint_id, node_name, kind, topic} to
// "/korvane/topology/register" at `endpoint`.
void post_register(const std::string& endpoint, const std::string& endpoint_id, const std::string& node_name,
                   const std::string& kind, const std::string& topic);

}  // namespace topology_register

// Keeps one endpoint registered while it lives. start() launches a detached
// "korv-topo-refresh" thread that posts the registration again every refresh
// interval (the first registration is the caller's own post_register);
// releasing the last reference stops that thread and posts
// "/korvane/topology/unregister" on the releasing thread. A guard with an
// empty endpoint has no thread and posts nothing, ever.
class TopologyEndpointGuard {
 public:
  static std::shared_ptr<TopologyEndpointGuard> start(std::string endpoint_id, std::string endpoint,
                                                      std::string node_name, std::string kind, std::string topic);

  TopologyEndpointGuard(const TopologyEndpointGuard&) = delete;
  TopologyEndpointGuard& operator=(const TopologyEndpointGuard&) = delete;
  ~TopologyEndpointGuard();

  const std::string& endpoint_id() const { return endpoint_id_; }
  // The control-plane endpoint chosen when the guard was made; empty for none.
  const std::string& endpoint() const { return endpoint_; }
  const std::string& node_name() const { return node_name_; }
  const std::string& kind() const { return kind_; }
  const std::string& topic() const { return topic_; }
  bool stopped() const;

  // Shared with the refresh thread, which holds no reference to the guard.
  // Raising it wakes the thread at once instead of after its sleep.
  class StopFlag {
   public:
    void raise();
    bool is_set() const { return set_.load(); }
    // Sleeps up to `period`; true when the flag was raised meanwhile.
    bool wait_for(std::chrono::nanoseconds period);

   private:
    std::atomic<bool> set_{false};
    std::mutex mu_;
    std::condition_variable cv_;
  };

 private:
  TopologyEndpointGuard(std::string endpoint_id, std::string endpoint, std::string node_name, std::string kind,
                        std::string topic);

  std::string endpoint_id_;
  std::string endpoint_;
  std::string node_name_;
  std::string kind_;
  std::string topic_;
  std::shared_ptr<StopFlag> stop_;
};

}  // namespace korvane::runtime
