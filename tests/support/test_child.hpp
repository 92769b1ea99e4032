// A process a test forks. The child starts with the signal dispositions the
// tests rely on, whatever the test inherited from how the suite was started
// (SIGINT and SIGTERM at their defaults and unblocked), and is killed when
// the thread that forked it ends. The parent's handle kills and reaps a
// child it has not reaped yet, so a test that stops midway leaves nothing
// running.
#pragma once

#include <sys/types.h>

namespace korvane::test {

class TestChild {
 public:
  // Forks from the calling thread; in the child, in_child() is true and the
  // child must end with _exit. A child whose parent ended before the child
  // was tied to it exits with kOrphaned.
  static TestChild fork();
  static constexpr int kOrphaned = 125;

  TestChild(TestChild&& other) noexcept;
  TestChild& operator=(TestChild&&) = delete;
  ~TestChild();

  bool in_child() const { return pid_ == 0; }
  bool forked() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits for the child to end: its status as waitpid reports it.
  int wait();

 private:
  explicit TestChild(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  bool reaped_ = false;
};

}  // namespace korvane::test
