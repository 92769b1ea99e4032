// What the node tests run against: a whole broker (console off) on loopback
// ephemeral ports that can be restarted on the same ports, and a stand-in
// for the console's control plane that records the registrations it is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "broker/handle/broker.hpp"
#include "runtime/node.hpp"
#include "runtime/node_options.hpp"
#include "service_bus/worker_thread.hpp"

namespace korvane::runtime::test {

// Waits until `condition` holds, checking every few milliseconds.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

class TestBroker {
 public:
  // On `context`, so that nodes made on it reach the in-process endpoints.
  explicit TestBroker(std::shared_ptr<zmq::context_t> context);
  ~TestBroker();

  // Stops the broker and starts it again on the same ports (and broker id).
  void restart();
  void stop();

  const std::shared_ptr<zmq::context_t>& context() const { return context_; }
  broker::handle::KorvaneBroker& broker() { return *broker_; }
  std::string api_url() const;

  // Node options reaching this broker over "tcp", "ipc" or "inproc".
  NodeOptions options(const std::string& transport) const;

 private:
  void start(broker::parse_config::KorvaneConfig config);

  std::shared_ptr<zmq::context_t> context_;
  broker::parse_config::KorvaneConfig again_;  // what restart() starts
  std::optional<broker::handle::KorvaneBroker> broker_;
  std::string ipc_dir_;
};

// One registration the control plane received.
struct Posted {
  std::string service;  // "/korvane/topology/register" or ".../unregister"
  std::string endpoint_id;
  std::string node_name;
  std::string kind;
  std::string topic;
};

// Serves "/korvane/topology/register" and "/korvane/topology/unregister" on
// the broker's service backend and answers every post with an empty reply.
// Returns from construction once the broker routes to both.
class ControlPlaneStandIn {
 public:
  explicit ControlPlaneStandIn(const TestBroker& broker);
  ~ControlPlaneStandIn();

  std::vector<Posted> posted() const;
  // Whether a register of (kind, topic) from `node` arrived.
  bool registered(const std::string& node, const std::string& kind, const std::string& topic) const;
  bool unregistered(const std::string& endpoint_id) const;

 private:
  struct Log {
    mutable std::mutex mu;
    std::vector<Posted> posted;
  };
  std::shared_ptr<Log> log_;
  std::vector<service_bus::WorkerThread> workers_;
};

// Runs a node's executor on a thread until the node is shut down or the
// spinner is released.
class Spinner {
 public:
  explicit Spinner(Node& node);
  ~Spinner();

 private:
  std::shared_ptr<RunFlag> running_;
  ExecutorHandle executor_;
  std::thread thread_;
};

}  // namespace korvane::runtime::test
