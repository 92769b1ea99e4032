/*
 * Records what the runtime posts to the control plane, so that tests can compare it with expected
 * values. Worker threads on the test broker decode each request into a Post and append it to one
 * list guarded by a mutex, then wake whoever waits on that list. The builder functions serve both
 * sides: tests build expected posts with them, and the decoder builds recorded ones, so fields
 * that a service does not use are empty in both and plain equality works.
 */
#include "control_plane_recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "generated/codec.hpp"
#include "korvane_interfaces/msg/v1/control_plane.pb.h"

namespace korvane::runtime_test {

namespace msg = korvane_interfaces::msg::v1;
namespace cp = runtime::control_plane;

// GoogleTest finds this by its name and signature and prints posts with it when a comparison
// fails.
void PrintTo(const Post& post, std::ostream* out) {
  *out << "{" << post.service << " id=" << post.endpoint_id << " node=" << post.node_name << " kind=" << post.kind
       << " topic=" << post.topic << " type=" << post.type_name << "}";
}

Post register_post(std::string endpoint_id, std::string node_name, std::string kind, std::string topic) {
  return Post{std::string(cp::kTopologyRegisterService), std::move(endpoint_id), std::move(node_name),
              std::move(kind), std::move(topic), ""};
}

Post unregister_post(std::string endpoint_id) {
  return Post{std::string(cp::kTopologyUnregisterService), std::move(endpoint_id), "", "", "", ""};
}

Post topic_type_post(std::string topic, std::string type_name) {
  return Post{std::string(cp::kTopicTypeRegisterService), "", "", "", std::move(topic), std::move(type_name)};
}

namespace {

// A request that cannot be decoded is still recorded, with "undecodable " before the service name.
// It then equals no expected post and shows up in the failure output instead of vanishing.
Post decode_post(std::string_view service, std::string_view request) {
  if (service == cp::kTopologyRegisterService) {
    auto m = generated::decode<msg::TopologyRegister>(request);
    if (!m) return Post{"undecodable " + std::string(service), "", "", "", "", ""};
    return register_post(m->endpoint_id(), m->node_name(), m->kind(), m->topic());
  }
  if (service == cp::kTopologyUnregisterService) {
    auto m = generated::decode<msg::TopologyUnregister>(request);
    if (!m) return Post{"undecodable " + std::string(service), "", "", "", "", ""};
    return unregister_post(m->endpoint_id());
  }
  // A service other than the two above is taken for the topic type service, so a new one needs its
  // own branch before this point.
  auto m = generated::decode<msg::TopicTypeRegister>(request);
  if (!m) return Post{"undecodable " + std::string(service), "", "", "", "", ""};
  return topic_type_post(m->topic(), m->type_name());
}

}  // namespace

test_support::ServiceBusOptions recorder_bus() { return {.heartbeat_timeout_ms = 60'000}; }

ControlPlaneRecorder::ControlPlaneRecorder(test_support::ServiceBusFixture& bus) {
  for (const auto service : {cp::kTopologyRegisterService, cp::kTopologyUnregisterService,
                             cp::kTopicTypeRegisterService}) {
    workers_.push_back(service_bus::WorkerThread::spawn_service(
        std::string(service), bus.backend("tcp"), [this, service](std::string_view request) {
          // Recorded before the reply is returned, so a caller that has its answer can rely on the
          // post being in the list.
          record(decode_post(service, request));
          return std::string();
        }));
  }
  // Without this wait a test's first request could reach the broker before a worker has
  // registered. All three are started first, so they register side by side.
  for (const auto service : {cp::kTopologyRegisterService, cp::kTopologyUnregisterService,
                             cp::kTopicTypeRegisterService}) {
    EXPECT_TRUE(bus.wait_workers(std::string(service), 1)) << service;
  }
}

// The handlers reach the list, the mutex and the condition variable through the recorder, so the
// workers are stopped while those members still exist.
ControlPlaneRecorder::~ControlPlaneRecorder() {
  for (auto& worker : workers_) std::move(worker).stop();
}

void ControlPlaneRecorder::record(Post post) {
  {
    std::lock_guard lock(mu_);
    posts_.push_back(std::move(post));
  }
  cv_.notify_all();
}

// Hands out a copy, so the caller can compare it while workers go on recording.
std::vector<Post> ControlPlaneRecorder::posts() const {
  std::lock_guard lock(mu_);
  return posts_;
}

bool ControlPlaneRecorder::wait_for(const std::function<bool(const std::vector<Post>&)>& pred,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate runs with the mutex held and must use only the list it is given; calling posts()
  // from inside it would lock the same mutex again. Returns false if the time runs out first.
  return cv_.wait_for(lock, timeout, [&] { return pred(posts_); });
}

bool ControlPlaneRecorder::wait_count(const Post& post, std::size_t count, std::chrono::milliseconds timeout) const {
  // Asks for at least the count, because periodic reposting may add more before the check runs.
  return wait_for([&](const std::vector<Post>& posts) { return count_of(posts, post) >= count; }, timeout);
}

std::size_t count_of(const std::vector<Post>& posts, const Post& post) {
  return static_cast<std::size_t>(std::count(posts.begin(), posts.end(), post));
}

// Counts by reading the name of each thread of this process from /proc. A 17-character name such
// as "korv-meta-refresh" is compared as "korv-meta-refre".
std::size_t threads_named(const std::string& name) {
  // Linux keeps 15 bytes of a thread name.
  const std::string cut = name.substr(0, 15);
  std::size_t count = 0;
  std::error_code ec;
  // If the directory cannot be opened, the error code makes the loop end at once and the count is
  // 0.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread may end between being listed and being read; the read then fails and the thread is
    // not counted.
    if (std::getline(comm, line) && line == cut) ++count;
  }
  return count;
}

}  // namespace korvane::runtime_test
