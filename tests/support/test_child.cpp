/*
 * Forks a child that resets its signals and ties its life to the parent before fork() returns in
 * it. The parent's handle owns the pid until wait() reaps it; a moved-from handle owns nothing.
 */
#include "support/test_child.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korvane::test {
namespace {

// Runs between fork and exec in a multi-threaded process: async-signal-safe
// calls only.
void prepare_child(pid_t parent) {
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigset_t relied_on;
  sigemptyset(&relied_on);
  for (const int signum : {SIGINT, SIGTERM}) {
    ::sigaction(signum, &by_default, nullptr);
    sigaddset(&relied_on, signum);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &relied_on, nullptr);
  // The death signal covers only a parent that ends after prctl, so the pid taken before the fork
  // is compared afterwards: a different parent means ours was already gone.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) _exit(TestChild::kOrphaned);
}

}  // namespace

TestChild TestChild::fork() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) prepare_child(parent);
  return TestChild(pid);
}

TestChild::TestChild(TestChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, true)) {}

TestChild::~TestChild() {
  if (!forked() || reaped_) return;
  ::kill(pid_, SIGKILL);
  wait();
}

int TestChild::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

}  // namespace korvane::test
