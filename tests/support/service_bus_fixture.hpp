// A service broker started for one test: a ServiceBusBroker on loopback with
// ephemeral ports, its IPC aliases in a private temporary directory and its
// in-process aliases under a prefix of its own, on a context the test shares
// (so in-process clients can reach it). Intervals default short.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "broker/bus_config.hpp"
#include "broker/handle/service_bus_handle.hpp"
#include "broker/service_bus/metrics.hpp"

namespace korvane::test_support {

struct ServiceBusOptions {
  std::uint64_t heartbeat_interval_ms = 50;
  std::uint64_t heartbeat_timeout_ms = 400;
  std::uint64_t pending_timeout_ms = 300;
  std::uint64_t max_pending = 64;
  bool with_metrics = true;
  bool bind_all = true;
  // Federation: the broker's id and peers (none runs the local loop).
  std::string broker_id = {};
  std::vector<broker::ServicePeer> peers = {};
  // The IPC directory to bind in, owned by the caller; empty makes a private
  // one. A known directory gives endpoints that are known before the start.
  std::string ipc_dir = {};
};

// A temporary directory, removed with everything in it when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The IPC endpoint of the service backend that a broker binds in `ipc_dir`.
std::string service_backend_ipc(const std::string& ipc_dir);

class ServiceBusFixture {
 public:
  explicit ServiceBusFixture(ServiceBusOptions options = {});
  ~ServiceBusFixture();
  ServiceBusFixture(const ServiceBusFixture&) = delete;
  ServiceBusFixture& operator=(const ServiceBusFixture&) = delete;

  const std::shared_ptr<zmq::context_t>& context() const { return context_; }
  broker::handle::ServiceBusBroker& broker() { return *broker_; }
  const std::shared_ptr<broker::service_bus::ServiceMetrics>& metrics() const { return broker_->metrics(); }

  // Connect endpoints of the frontend and backend on each transport.
  std::string frontend(const std::string& transport = "tcp") const;
  std::string backend(const std::string& transport = "tcp") const;

  // The metrics row of `service`, if it has one.
  std::optional<broker::service_bus::ServiceSnapshot> row(const std::string& service) const;
  // Stops the broker and starts it again with the same configuration: the
  // IPC and in-process endpoints stay, TCP ports may change.
  void restart();

  // Waits until the workers gauge of `service` reads `count`.
  bool wait_workers(const std::string& service, std::uint64_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  std::shared_ptr<zmq::context_t> context_;
  std::string ipc_dir_;
  bool owns_ipc_dir_ = true;
  std::string inproc_prefix_;
  std::shared_ptr<broker::service_bus::ServiceMetrics> metrics_;
  broker::ServiceBusConfig config_;
  std::optional<broker::handle::ServiceBusBroker> broker_;
};

// Polls `pred` until it holds or the deadline passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace korvane::test_support
