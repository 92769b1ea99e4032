// The broker program as a user runs it: usage text, banner, clean stop on a
// signal, and the outermost error for a bad command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/parse_config/usage.hpp"
#include "support/loopback_connect.hpp"
#include "support/test_child.hpp"

namespace {

using namespace std::chrono_literals;

struct Child {
  korvane::test::TestChild process;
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
    const int status = process.wait();
    ::close(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// Standard output and standard error both go to the pipe; with `max_files`
// the program may hold no more descriptors than that.
Child spawn(std::vector<std::string> args, std::optional<rlim_t> max_files = std::nullopt) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  Child child{korvane::test::TestChild::fork(), -1, {}};
  if (child.process.in_child()) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    if (max_files) {
      const rlimit limit{*max_files, *max_files};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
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
  ASSERT_EQ(::kill(child.process.pid(), SIGTERM), 0);
  EXPECT_TRUE(child.read_until("python -m korvane.broker stopped\n")) << child.output;
  EXPECT_EQ(child.wait_exit(), 0);
}

using korvane::test::connect_loopback;

// One keep-alive GET of the discovery document on `fd`; true on a 200 with
// its whole body within 20 s.
bool discover_on(int fd) {
  const timeval patience{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const std::string request = "GET /api/v1/discover HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string reply;
  char buf[4096];
  for (;;) {
    const auto head_end = reply.find("\r\n\r\n");
    const auto length_at = reply.find("Content-Length: ");
    if (head_end != std::string::npos && length_at != std::string::npos) {
      const std::size_t length = std::stoul(reply.substr(length_at + 16));
      if (reply.size() >= head_end + 4 + length) return reply.starts_with("HTTP/1.1 200 ");
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    reply.append(buf, static_cast<std::size_t>(n));
  }
}

// How many descriptor numbers below `limit` the process has free.
std::size_t free_descriptors(pid_t pid, rlim_t limit) {
  std::size_t open = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    open += std::stoull(entry.path().filename().string()) < limit;
  }
  return ec ? limit : limit - open;
}

// User and system time the process has used so far.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the parenthesised command name; utime and stime are the
  // 12th and 13th of them.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stoll(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// With every descriptor taken, connections wait in the listen backlog; the
// accept loop must not retry them at once, or it keeps a core busy on the
// thread that also serves the open connections.
TEST(BrokerProgram, OutOfDescriptorsTheAcceptLoopPausesServesTheOpenConnectionsAndAcceptsOnceTheyFree) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers check memory through a pipe of their own, which a broker
  // without a free descriptor cannot open: they then report valid objects
  // as invalid. The normal build runs this test.
  GTEST_SKIP() << "the sanitizers need a free descriptor, which this test takes away";
#endif
  // Room for what the broker opens at start (its I/O threads' descriptors
  // grow with the cores), and not much more.
  const rlim_t kMaxFiles = 96 + 4 * rlim_t{std::thread::hardware_concurrency()};
  Child child = spawn({"--no-console", "--tcp-only", "--no-discovery", "--api-listen", "127.0.0.1:0",
                       "--advertise-host", "127.0.0.1"},
                      kMaxFiles);
  ASSERT_TRUE(child.read_until("  action worker   ")) << child.output;
  const auto ws_at = child.output.find("  ws              http://127.0.0.1:");
  ASSERT_NE(ws_at, std::string::npos) << child.output;
  const auto port = static_cast<std::uint16_t>(std::stoul(child.output.substr(ws_at + 35)));

  const int kept = connect_loopback(port);
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(discover_on(kept));
  std::vector<int> flood;
  for (rlim_t i = 0; i < 2 * kMaxFiles; ++i) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (free_descriptors(child.process.pid(), kMaxFiles) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(free_descriptors(child.process.pid(), kMaxFiles), 0u);

  const auto cpu_before = cpu_time(child.process.pid());
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const auto cpu_used = cpu_time(child.process.pid()) - cpu_before;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wall_before);
  EXPECT_LT(cpu_used * 4, wall) << cpu_used.count() << " ms of CPU in " << wall.count() << " ms";
  EXPECT_TRUE(discover_on(kept));

  for (const int fd : flood) ::close(fd);
  const int fresh = connect_loopback(port);
  ASSERT_GE(fresh, 0);
  EXPECT_TRUE(discover_on(fresh));
  ::close(fresh);
  ::close(kept);
  ASSERT_EQ(::kill(child.process.pid(), SIGTERM), 0);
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
