// ControlPlaneLedger: what a node registered with the control plane, so that
// everything can be posted again after the node reconnects to a broker.
//
// The ledger never keeps a guard alive: it remembers guards by weak
// reference and forgets those that are gone. Remembering a topic type starts,
// once per ledger, a detached "korv-meta-refresh" thread that re-posts all
// topic types and live guards every refresh interval until the ledger is
// released. No post is ever made while the ledger's mutex is held.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/topology_register.hpp"

namespace korvane::runtime {

class ControlPlaneLedger : public std::enable_shared_from_this<ControlPlaneLedger> {
 public:
  // Where topic types are posted (guards keep the endpoint they were made with).
  struct Endpoints {
    std::string host = "localhost";
    std::string transport = "tcp";
    std::optional<std::string> service_frontend;

    bool operator==(const Endpoints&) const = default;
  };

  static std::shared_ptr<ControlPlaneLedger> create();

  ControlPlaneLedger(const ControlPlaneLedger&) = delete;
  ControlPlaneLedger& operator=(const ControlPlaneLedger&) = delete;
  // Stops the keep-alive thread at once.
  ~ControlPlaneLedger();

  // A service frontend that is absent or blank after trimming counts as none.
  void update_endpoints(std::optional<std::string> service_frontend, std::string host, std::string transport);
  void remember_topology(const std::shared_ptr<TopologyEndpointGuard>& guard);
  // Replaces the type name of a topic remembered before. Posts nothing itself.
  void remember_topic_type(std::string topic, std::string type_name);

  // Runs restore_now() on a detached "korv-meta-restore" thread and returns
  // at once, so a reconnecting session is not held up by the posts.
  void restore();
  // Posts every remembered topic type (to the current endpoints), then every
  // live guard (to its own endpoint), on the calling thread.
  void restore_now();

  Endpoints endpoints() const;
  std::map<std::string, std::string> topic_types() const;
  // The live guards remembered, in the order remembered.
  std::vector<std::shared_ptr<TopologyEndpointGuard>> guards() const;

 private:
  ControlPlaneLedger();
  void prune_guards_locked();
  void start_keep_alive();

  mutable std::mutex mu_;
  Endpoints endpoints_;
  std::vector<std::weak_ptr<TopologyEndpointGuard>> guards_;
  std::map<std::string, std::string> topic_types_;
  bool keep_alive_started_ = false;
  // Shared with the keep-alive thread; raised by the destructor.
  std::shared_ptr<TopologyEndpointGuard::StopFlag> stop_;
};

}  // namespace korvane::runtime
