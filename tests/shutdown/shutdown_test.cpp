/*
 * Forks a child that installs the shutdown flag, sends it real signals and judges the result by
 * its exit code. Two pipes keep the steps in order: the child reports once after install and again
 * after a quiet wait in which the flag stayed down, then blocks until the parent has sent the
 * signals. The fork keeps those signals away from the test process.
 */
#include "shutdown/shutdown.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/test_child.hpp"

namespace korvane::shutdown {
namespace {

using namespace std::chrono_literals;

bool wait_raised(const Flag& flag, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (flag->load(std::memory_order_acquire)) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look catches a flag raised during the final sleep.
  return flag->load(std::memory_order_acquire);
}

// Exit codes of the child: 0 all good, 2 raised without a signal,
// 3 not raised after the signals, 5 no watcher could be started.
int child_main(int ready_fd, int go_fd) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (!install(flag)) return 5;
  char byte = 'r';
  // Exit code 4 means that a pipe could not be read or written.
  if (write(ready_fd, &byte, 1) != 1) return 4;
  if (wait_raised(flag, 200ms)) return 2;
  if (write(ready_fd, &byte, 1) != 1) return 4;
  if (read(go_fd, &byte, 1) != 1) return 4;
  return wait_raised(flag, 10s) ? 0 : 3;
}

void run_child_with(int signum, int count) {
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  test::TestChild child = test::TestChild::fork();
  ASSERT_TRUE(child.forked() || child.in_child());
  // _exit ends the child without running exit handlers or flushing output buffers copied from the
  // parent.
  if (child.in_child()) _exit(child_main(ready[1], go[0]));

  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);  // installed
  ASSERT_EQ(read(ready[0], &byte, 1), 1);  // still not raised after a quiet wait
  // All signals go out before the go byte, so the child's 10 s wait begins when none is still to
  // be sent.
  for (int i = 0; i < count; ++i) ASSERT_EQ(kill(child.pid(), signum), 0);
  ASSERT_EQ(write(go[1], &byte, 1), 1);
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

TEST(Shutdown, SigtermRaisesTheCallersFlag) { run_child_with(SIGTERM, 1); }

TEST(Shutdown, RepeatedSigintsRaiseTheFlagAndKeepTheProcessAlive) { run_child_with(SIGINT, 2); }

}  // namespace
}  // namespace korvane::shutdown
