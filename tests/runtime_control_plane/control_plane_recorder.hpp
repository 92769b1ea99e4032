// A stand-in control plane for the runtime's registration tests: workers for
// the three control-plane services on a test broker, recording every decoded
// request in arrival order and answering with an empty reply, as the
// console does. Also a scoped timing override and a thread counter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/control_plane.hpp"
#include "service_bus/worker_thread.hpp"
#include "support/service_bus_fixture.hpp"

namespace korvane::runtime_test {

struct Post {
  std::string service;
  std::string endpoint_id;  // topology register and unregister
  std::string node_name;
  std::string kind;
  std::string topic;      // topology register and topic type register
  std::string type_name;  // topic type register

  bool operator==(const Post&) const = default;
};

void PrintTo(const Post& post, std::ostream* out);

Post register_post(std::string endpoint_id, std::string node_name, std::string kind, std::string topic);
Post unregister_post(std::string endpoint_id);
Post topic_type_post(std::string topic, std::string type_name);

// A bus for a recorder: its workers beat every 2.5 s, so the broker keeps
// silent workers far longer than the fixture's default, and a loaded
// machine that runs a test's first post late finds them still there.
test_support::ServiceBusOptions recorder_bus();

class ControlPlaneRecorder {
 public:
  // Serves the three services on `bus` (made with recorder_bus()) and waits
  // until the broker knows them.
  explicit ControlPlaneRecorder(test_support::ServiceBusFixture& bus);
  ~ControlPlaneRecorder();

  std::vector<Post> posts() const;
  // Waits until the posts recorded satisfy `pred`.
  bool wait_for(const std::function<bool(const std::vector<Post>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least `count` posts equal `post`.
  bool wait_count(const Post& post, std::size_t count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void record(Post post);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Post> posts_;
  std::vector<service_bus::WorkerThread> workers_;
};

std::size_t count_of(const std::vector<Post>& posts, const Post& post);

// Sets the process-wide control-plane timing for one test.
class ScopedTiming {
 public:
  explicit ScopedTiming(runtime::control_plane::Timing timing)
      : previous_(runtime::control_plane::set_timing(timing)) {}
  ~ScopedTiming() { runtime::control_plane::set_timing(previous_); }

 private:
  runtime::control_plane::Timing previous_;
};

// Threads of this process whose (cut) name starts like `name`.
std::size_t threads_named(const std::string& name);

}  // namespace korvane::runtime_test
