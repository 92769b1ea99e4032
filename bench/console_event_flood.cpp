// What a flood of requests that each log a console event costs the broker
// while many browsers follow the event stream, against the same flood of
// GET "/api/v1/status", in one run:
//
//   console_event_flood [listeners=500] [requests per round=2000] [rounds=3] [clients=4]
//
// The broker runs in a child process, so that its CPU time (user and
// system, from /proc) is its own. `listeners` connections follow
// "/api/v1/events", drained by one thread of this process; `clients`
// keep-alive connections send the round's requests back to back: either
// GET "/api/v1/status" or DELETE "/api/v1/tank/session/x" (a release of a
// session nobody holds, which logs "session released"). A round ends once
// every answer is in and the listeners have had nothing new for 300 ms, so
// the event writes that follow the last answer are counted too. The two
// kinds alternate round by round; the ratio is the median of the rounds'
// ratios of CPU time per request.
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "console_broker.hpp"

namespace {

using korvane::bench::Clock;
using korvane::bench::die;
using korvane::bench::median;
using korvane::bench::positional;

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect failed");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) die("send failed");
}

void raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The broker's user and system time so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Fields after the command, which is in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) rest >> field;
  unsigned long long user = 0, system = 0;
  rest >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The broker in a child that ends with this process: reports its API port
// on `report`, then serves until `hold` closes.
pid_t spawn_broker(std::uint16_t& port) {
  int report[2], hold[2];
  if (::pipe(report) != 0 || ::pipe(hold) != 0) die("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(report[0]);
    ::close(hold[1]);
    raise_descriptor_limit();
    auto broker = korvane::bench::start_whole_broker(1000, true);
    const std::uint16_t bound = broker.api_address().port();
    if (::write(report[1], &bound, sizeof bound) != sizeof bound) ::_exit(1);
    char byte;
    while (::read(hold[0], &byte, 1) > 0) {
    }
    (void)broker.stop();
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);
  if (::read(report[0], &port, sizeof port) != sizeof port) die("broker did not start");
  ::close(report[0]);
  return pid;
}

// Event-stream connections, drained by one thread; counts what arrives.
class Listeners {
 public:
  Listeners(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = connect_to(port);
      send_all(fd, "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      fds_.push_back(pollfd{fd, POLLIN, 0});
    }
    thread_ = std::thread([this] { drain(); });
  }
  ~Listeners() {
    stop_ = true;
    thread_.join();
    for (const pollfd& entry : fds_) ::close(entry.fd);
  }

  std::uint64_t bytes() const { return bytes_.load(); }

  // Waits until nothing has arrived for `quiet`.
  void settle(std::chrono::milliseconds quiet) const {
    std::uint64_t seen = bytes();
    for (auto last_change = Clock::now(); Clock::now() - last_change < quiet;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (const std::uint64_t now = bytes(); now != seen) {
        seen = now;
        last_change = Clock::now();
      }
    }
  }

 private:
  void drain() {
    char buf[65536];
    while (!stop_) {
      if (::poll(fds_.data(), fds_.size(), 50) <= 0) continue;
      for (pollfd& entry : fds_) {
        if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(entry.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) bytes_ += static_cast<std::uint64_t>(n);
        if (n == 0) entry.events = 0;  // closed by the broker
      }
    }
  }

  std::vector<pollfd> fds_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends `total` requests over `clients` keep-alive connections, each
// waiting for its answer's whole head and body before the next.
void flood(std::uint16_t port, const std::string& request, int total, int clients) {
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, share = total / clients + (c < total % clients ? 1 : 0)] {
      const int fd = connect_to(port);
      std::string in;
      char buf[65536];
      for (int i = 0; i < share; ++i) {
        send_all(fd, request);
        std::size_t head_end;
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) die("connection closed");
          in.append(buf, static_cast<std::size_t>(n));
        }
        if (in.compare(0, 12, "HTTP/1.1 200") != 0) die("answer: " + in.substr(0, in.find('\r')));
        const auto at = in.find("Content-Length: ");
        if (at == std::string::npos || at > head_end) die("answer without Content-Length");
        const std::size_t end = head_end + 4 + std::stoul(in.substr(at + 16));
        while (in.size() < end) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) die("connection closed");
          in.append(buf, static_cast<std::size_t>(n));
        }
        in.erase(0, end);
      }
      ::close(fd);
    });
  }
  for (auto& thread : threads) thread.join();
}

struct Round {
  double cpu_us_per_request = 0;
  double event_bytes_per_request = 0;
};

Round run_round(pid_t broker, std::uint16_t port, const Listeners& listeners, const std::string& request, int total,
                int clients) {
  listeners.settle(std::chrono::milliseconds(300));
  const double cpu_before = cpu_seconds(broker);
  const std::uint64_t bytes_before = listeners.bytes();
  flood(port, request, total, clients);
  listeners.settle(std::chrono::milliseconds(300));
  const double cpu = cpu_seconds(broker) - cpu_before;
  return {cpu * 1e6 / total, static_cast<double>(listeners.bytes() - bytes_before) / total};
}

}  // namespace

int main(int argc, char** argv) {
  korvane::bench::die_prefix = "console_event_flood: ";
  const int listener_count = positional(argc, argv, 1, 500);
  const int requests = positional(argc, argv, 2, 2000);
  const int rounds = positional(argc, argv, 3, 3);
  const int clients = positional(argc, argv, 4, 4);
  raise_descriptor_limit();
  // Before any thread of this process exists.
  std::uint16_t port = 0;
  const pid_t broker = spawn_broker(port);

  const std::string get = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string release = "DELETE /api/v1/tank/session/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  std::vector<double> ratios, get_us, release_us, release_bytes;
  {
    Listeners listeners(port, listener_count);
    flood(port, get, 100, clients);  // warm-up
    for (int r = 0; r < rounds; ++r) {
      const Round baseline = run_round(broker, port, listeners, get, requests, clients);
      const Round flooded = run_round(broker, port, listeners, release, requests, clients);
      fmt::print("round {}: GET {:.1f} us/request, DELETE {:.1f} us/request and {:.0f} event bytes/request\n", r + 1,
                 baseline.cpu_us_per_request, flooded.cpu_us_per_request, flooded.event_bytes_per_request);
      get_us.push_back(baseline.cpu_us_per_request);
      release_us.push_back(flooded.cpu_us_per_request);
      release_bytes.push_back(flooded.event_bytes_per_request);
      ratios.push_back(flooded.cpu_us_per_request / baseline.cpu_us_per_request);
    }
  }
  fmt::print(
      "{} event-stream listeners, {} requests per round over {} connections:\n"
      "  broker CPU per GET /api/v1/status          {:>9.1f} us (median)\n"
      "  broker CPU per DELETE /api/v1/tank/session {:>9.1f} us (median)\n"
      "  event bytes written per DELETE             {:>9.0f} (median)\n"
      "  DELETE / GET                               {:>9.2f} (median of the rounds' ratios)\n",
      listener_count, requests, clients, median(get_us), median(release_us), median(release_bytes), median(ratios));
  ::kill(broker, SIGTERM);
  ::waitpid(broker, nullptr, 0);
  return 0;
}
