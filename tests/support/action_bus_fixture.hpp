// An action broker started for one test: an ActionBusBroker on loopback with
// ephemeral ports, its IPC aliases in a private temporary directory and its
// in-process aliases under a prefix of its own, on a context the test shares.
// The tick is short; worker and queue time-outs default long, so only the
// tests that are about them see workers die or goals expire.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "action_bus/client.hpp"
#include "broker/action_bus/metrics.hpp"
#include "broker/bus_config.hpp"
#include "broker/handle/action_bus_handle.hpp"
#include "raw_peer.hpp"

namespace korvane::test_support {

struct ActionBusOptions {
  std::uint64_t heartbeat_interval_ms = 50;
  std::uint64_t heartbeat_timeout_ms = 60000;
  std::uint64_t pending_timeout_ms = 60000;
  bool with_metrics = true;
  // Federation: this broker's id and its peers; without peers the local loop runs.
  std::string broker_id{};
  std::vector<broker::ActionPeer> peers{};
  // Where the IPC aliases are bound; empty makes a fresh temporary directory.
  // Chosen in advance, it lets a peer be configured with this broker's backend
  // before this broker starts.
  std::string ipc_dir{};
};

// A fresh temporary directory for a broker's IPC aliases.
std::string make_action_ipc_dir();
// The IPC endpoint of the action backend of a broker whose aliases are in `dir`.
std::string action_backend_ipc(const std::string& dir);

class ActionBusFixture {
 public:
  explicit ActionBusFixture(ActionBusOptions options = {});
  ~ActionBusFixture();
  ActionBusFixture(const ActionBusFixture&) = delete;
  ActionBusFixture& operator=(const ActionBusFixture&) = delete;

  bool started() const { return broker_.has_value(); }
  const std::shared_ptr<zmq::context_t>& context() const { return context_; }
  broker::handle::ActionBusBroker& broker() { return *broker_; }
  broker::action_bus::ActionMetrics& metrics() const { return *broker_->metrics(); }

  // Connect endpoints of the frontend and backend on "tcp", "ipc" or "inproc".
  std::string frontend(const std::string& transport = "tcp") const;
  std::string backend(const std::string& transport = "tcp") const;

  // An action client on the frontend.
  std::unique_ptr<action_bus::ActionClient> client(const std::string& transport = "tcp") const;
  // A DEALER worker with `identity` on the backend that has sent READY for
  // `action`; returns once the broker counts `expected_workers` for it.
  std::unique_ptr<RawPeer> worker(const std::string& identity, const std::string& action,
                                  std::uint64_t expected_workers = 1, const std::string& transport = "tcp") const;

  // The current counters of `action` (reading them creates its row).
  broker::action_bus::ActionSnapshot row(const std::string& action) const;
  bool wait_workers(const std::string& action, std::uint64_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  std::shared_ptr<zmq::context_t> context_;
  std::string ipc_dir_;
  std::string inproc_prefix_;
  std::optional<broker::handle::ActionBusBroker> broker_;
};

}  // namespace korvane::test_support
