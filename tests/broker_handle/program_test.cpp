// The broker program as a user runs it: usage text, banner, clean stop on a
// signal, and the outermost error for a bad command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "broker/parse_config/usage.hpp"

namespace {

using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string output;

  // Reads until `needle` appears in the output or the deadline passes.
  bool read_until(const std::string& needle, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return output.find(needle) != std::string::npos;
      output.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  int wait_exit() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// Standard output and standard error both go to the pipe.
Child spawn(std::vector<std::string> args) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    std::vector<char*> argv{const_cast<char*>(KORVANE_BROKER_PATH)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(fds[1]);
  child.out = fds[0];
  return child;
}

TEST(BrokerProgram, HelpPrintsTheUsageTextAlone) {
  Child child = spawn({"leading", "--tcp-only", "--help"});
  child.read_until("\x01", 10s);  // reads to the end of the output
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_EQ(child.output, std::string(korvane::broker::parse_config::usage_text()));
}

TEST(BrokerProgram, RunsUntilSigtermAndStopsCleanly) {
  Child child = spawn({"extra", "--no-console", "--tcp-only", "--api-listen", "127.0.0.1:0", "--advertise-host",
                       "127.0.0.1"});
  ASSERT_TRUE(child.read_until("  action worker   ")) << child.output;
  EXPECT_TRUE(child.output.starts_with(
      "python -m korvane.broker starting message + service + action buses + WebSocket + console\u2026\n"
      "korvane 2.3.0 ready  id="))
      << child.output;
  ASSERT_TRUE(child.read_until("\n", 5s));
  ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
  EXPECT_TRUE(child.read_until("python -m korvane.broker stopped\n")) << child.output;
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(BrokerProgram, BadCommandLineExitsWithItsOutermostMessage) {
  Child child = spawn({"--no-such-option"});
  child.read_until("\x01", 10s);
  EXPECT_EQ(child.wait_exit(), 1);
  EXPECT_EQ(child.output, "error: unknown argument: --no-such-option (try --help)\n");
}

}  // namespace
