#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "control_plane_recorder.hpp"
#include "runtime/control_plane.hpp"
#include "support/service_bus_fixture.hpp"
#include "support/test_child.hpp"

namespace korvane::runtime_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace control_plane = runtime::control_plane;

// While it lives, the process has only a few descriptors left to open: the
// soft limit lowered a little above those open now, and most of the rest
// taken.
class DescriptorsTaken {
 public:
  static constexpr int kLeftFree = 3;

  DescriptorsTaken() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int open_now = 0;
    for (int fd = 0; fd < static_cast<int>(std::min<rlim_t>(saved_.rlim_cur, 1 << 20)); ++fd) {
      if (fcntl(fd, F_GETFD) != -1) open_now = fd + 1;
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(open_now + 16);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
      taken_.push_back(fd);
    }
    // A few stay free: fewer than a context needs to start its threads, and
    // enough for the sanitizers' own checks, which open a pipe.
    for (int i = 0; i < kLeftFree && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST(ControlPlanePost, WithTooFewDescriptorsLeftFailsNamingTheLimitAndPostsAgainOnceThereIsRoom) {
  const ScopedTiming timing({std::chrono::milliseconds(100), std::chrono::seconds(10)});
  // Nothing listens there: a post that gets its socket runs out of time.
  const std::string nowhere = "tcp://127.0.0.1:9";
  std::vector<std::optional<std::string>> refused;
  {
    DescriptorsTaken taken;
    refused.push_back(control_plane::post(nowhere, control_plane::kTopologyRegisterService, "x"));
    refused.push_back(control_plane::post(nowhere, control_plane::kTopologyRegisterService, "x"));
  }
  const auto later = control_plane::post(nowhere, control_plane::kTopologyRegisterService, "x");
  for (const auto& failure : refused) {
    ASSERT_TRUE(failure.has_value());
    EXPECT_THAT(*failure, HasSubstr("Too many open files: the process's descriptor limit (RLIMIT_NOFILE"));
  }
  ASSERT_TRUE(later.has_value());
  EXPECT_THAT(*later, Not(HasSubstr("RLIMIT_NOFILE")));
}

TEST(ControlPlanePost, AForkedChildPostsOnAContextOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
  // A child forked from a process of many threads inherits the sanitizers'
  // own locks as those threads held them, and a thread the child starts may
  // wait on one for good: then the child's I/O thread never connects. The
  // normal build runs this test.
  GTEST_SKIP() << "the sanitizers' locks may be held in a forked child by threads it does not have";
#endif
  test_support::ServiceBusFixture bus(recorder_bus());
  ControlPlaneRecorder recorder(bus);
  const ScopedTiming timing({std::chrono::seconds(5), std::chrono::seconds(10)});
  // The parent's post makes the context; the child's must not use it, as
  // none of its threads is there.
  ASSERT_EQ(control_plane::post(bus.frontend(), control_plane::kTopologyRegisterService, "parent"), std::nullopt);
  auto child = test::TestChild::fork();
  ASSERT_TRUE(child.in_child() || child.forked());
  if (child.in_child()) {
    // Posts are best effort, and a node posts again at every refresh: the
    // child may ask again, as a node would, when a loaded machine keeps an
    // answer past the time-out. What it must not do is hang.
    std::optional<std::string> failure;
    for (int attempt = 0; attempt < 3; ++attempt) {
      failure = control_plane::post(bus.frontend(), control_plane::kTopologyRegisterService, "child");
      if (!failure) break;
      std::fprintf(stderr, "the child's post failed: %s\n", failure->c_str());
    }
    ::_exit(failure ? 1 : 0);
  }
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(recorder.wait_for([](const std::vector<Post>& posts) { return posts.size() >= 2; }));
}

}  // namespace
}  // namespace korvane::runtime_test
