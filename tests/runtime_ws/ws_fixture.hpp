// Spins a node (a ZeroMQ node's executor, or a "ws" node's own runtime) on
// a thread until released.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "runtime/node.hpp"

namespace korvane::runtime::ws_test {

// Spins a node (its executor, or a "ws" node's runtime) on a thread.
class Spinner {
 public:
  explicit Spinner(Node& node);
  ~Spinner();

 private:
  std::shared_ptr<RunFlag> running_;
  std::thread thread_;
};

}  // namespace korvane::runtime::ws_test
