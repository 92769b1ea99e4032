// Federated service brokers for one test, each on a ZeroMQ context of its
// own, with IPC directories made before any starts, so every broker's
// backend endpoint is known up front and the peers can name each other.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/service_bus_fixture.hpp"

namespace korvane::test_support {

struct Member {
  std::string id;
  std::vector<std::string> peers;  // ids of the members it links to
  // Worker threads heartbeat every 2.5 s: a long time-out keeps them bound.
  ServiceBusOptions options = {.heartbeat_timeout_ms = 60'000};
};

class FederatedBrokers {
 public:
  explicit FederatedBrokers(std::initializer_list<Member> members) {
    for (const Member& m : members) dirs_.emplace_back(m.id, std::make_unique<TempDir>());
    for (Member m : members) {
      m.options.broker_id = m.id;
      m.options.ipc_dir = dir_of(m.id);
      for (const std::string& peer : m.peers) m.options.peers.push_back({service_backend_ipc(dir_of(peer)), peer});
      brokers_.emplace_back(m.id, std::make_unique<ServiceBusFixture>(m.options));
    }
  }

  ServiceBusFixture& operator[](const std::string& id) {
    for (auto& [name, broker] : brokers_) {
      if (name == id) return *broker;
    }
    throw std::out_of_range(id);
  }

 private:
  const std::string& dir_of(const std::string& id) const {
    for (const auto& [name, dir] : dirs_) {
      if (name == id) return dir->path();
    }
    throw std::out_of_range(id);
  }

  // Dropped after the brokers, which bind in them.
  std::vector<std::pair<std::string, std::unique_ptr<TempDir>>> dirs_;
  std::vector<std::pair<std::string, std::unique_ptr<ServiceBusFixture>>> brokers_;
};

}  // namespace korvane::test_support
