// The console's HTTP API at 10,000 topics, against a bare loopback HTTP
// server that answers the same bytes, in one run:
//
//   console_http [seconds per round=2] [rounds=5] [page loads per round=50] [clients=4]
//
// - "/api/v1/status" and "/api/v1/topics": requests per second with
//   `clients` keep-alive connections asking back to back, and the median
//   latency of one connection asking alone;
// - page load: index.html on a fresh connection, then every asset it names
//   (the src of its scripts and images, the href of its links) on that
//   connection, until the last byte of the last asset.
// The bare server holds each answer ready in memory and writes it whole
// without looking at the request beyond its path: what the broker costs on
// top of it is what the console does. The two sides alternate round by
// round; each ratio is the median of the rounds' ratios.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "console/state.hpp"
#include "console_broker.hpp"

namespace {

using korvane::bench::Clock;
using korvane::bench::die;
using korvane::bench::positional;
using korvane::bench::median;

constexpr int kTopics = 10000;

std::string topic_name(int i) { return fmt::format("/robot/{:03}/sensor/{:05}", i % 1000, i); }

// ---------------------------------------------------------------------------
// A blocking HTTP/1.1 client on one keep-alive connection.

class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) die("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect failed");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The body of a GET that must answer 200.
  std::string get(const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      die("send failed");
    }
    std::size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string head = in_.substr(0, head_end);
    in_.erase(0, head_end + 4);
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) die(fmt::format("{}: {}", path, head.substr(0, head.find('\r'))));
    std::string body;
    if (const auto at = lower(head).find("content-length:"); at != std::string::npos) {
      const std::size_t length = std::stoul(head.substr(at + 15));
      while (in_.size() < length) fill();
      body = in_.substr(0, length);
      in_.erase(0, length);
    } else {
      for (;;) {  // chunked
        std::size_t line_end;
        while ((line_end = in_.find("\r\n")) == std::string::npos) fill();
        const std::size_t size = std::stoul(in_.substr(0, line_end), nullptr, 16);
        while (in_.size() < line_end + 2 + size + 2) fill();
        body.append(in_, line_end + 2, size);
        in_.erase(0, line_end + 2 + size + 2);
        if (size == 0) break;
      }
    }
    return body;
  }

 private:
  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  void fill() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) die("connection closed");
    in_.append(buf, static_cast<std::size_t>(n));
  }

  int fd_;
  std::string in_;
};

// ---------------------------------------------------------------------------
// The bare server: threads that wait in accept() on one listener, each
// serving its connection until the client closes it (no thread is made for
// a connection), and each answer written whole from memory.

class BareServer {
 public:
  static constexpr int kThreads = 8;

  explicit BareServer(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    for (auto& [path, body] : answers_) {
      body = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
                         body.size()) +
             body;
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 128) != 0) {
      die("bare server bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { accept_loop(); });
  }
  // Every client has closed its connections by now: each thread is back in
  // accept(), which the shutdown ends.
  ~BareServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      serve(fd);
      ::close(fd);
    }
  }
  void serve(int fd) {
    std::string in;
    char buf[16384];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      const auto path_start = in.find(' ') + 1;
      const std::string path = in.substr(path_start, in.find(' ', path_start) - path_start);
      in.erase(0, end + 4);
      const auto found = answers_.find(path);
      if (found == answers_.end()) die("bare server: no answer for " + path);
      const std::string& out = found->second;
      std::size_t sent = 0;
      while (sent < out.size()) {
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  std::map<std::string, std::string> answers_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------
// The measurements.

// Requests per second of `clients` connections asking `path` back to back.
double requests_per_second(std::uint16_t port, const std::string& path, int clients, std::chrono::milliseconds span) {
  std::atomic<long> done{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      Connection connection(port);
      (void)connection.get(path);  // warm
      while (!go) std::this_thread::yield();
      const auto end = Clock::now() + span;
      long n = 0;
      while (Clock::now() < end) {
        (void)connection.get(path);
        ++n;
      }
      done += n;
    });
  }
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Median microseconds of one request of one connection asking alone.
double median_latency_us(std::uint16_t port, const std::string& path, std::chrono::milliseconds span) {
  Connection connection(port);
  (void)connection.get(path);
  std::vector<double> us;
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    (void)connection.get(path);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return median(us);
}

// The same-origin assets a page names: the src of its scripts and images and
// the href of its link elements.
std::vector<std::string> assets_of(const std::string& html) {
  std::vector<std::string> out;
  for (const auto& [tag, attribute] : std::vector<std::pair<std::string, std::string>>{
           {"<script", "src=\""}, {"<img", "src=\""}, {"<link", "href=\""}}) {
    for (std::size_t at = html.find(tag); at != std::string::npos; at = html.find(tag, at + 1)) {
      const std::size_t close = html.find('>', at);
      const std::size_t value = html.find(attribute, at);
      if (value == std::string::npos || value > close) continue;
      const std::size_t from = value + attribute.size();
      std::string url = html.substr(from, html.find('"', from) - from);
      if (url.find("://") != std::string::npos || url.starts_with("//") || url.empty()) continue;
      if (url.starts_with("./")) url.erase(0, 2);
      if (!url.starts_with("/")) url.insert(0, "/");
      out.push_back(url);
    }
  }
  return out;
}

// Median milliseconds of a page load on a fresh connection.
double median_page_load_ms(std::uint16_t port, const std::vector<std::string>& assets, int loads) {
  std::vector<double> ms;
  for (int i = 0; i < loads; ++i) {
    const auto t0 = Clock::now();
    Connection connection(port);
    (void)connection.get("/");
    for (const std::string& asset : assets) (void)connection.get(asset);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return median(ms);
}

struct Row {
  std::vector<double> bare, system, ratios;
};

void measure(Row& row, int round, const std::function<double()>& bare, const std::function<double()>& system) {
  double a = 0, b = 0;
  if (round % 2 == 0) {
    a = bare();
    b = system();
  } else {
    b = system();
    a = bare();
  }
  row.bare.push_back(a);
  row.system.push_back(b);
  row.ratios.push_back(b / a);
}

void print_row(const char* name, const char* unit, const Row& row, const char* ratio_name, int decimals = 1) {
  fmt::print("  {:<32} bare {:>10.{}f} {:<6} console {:>10.{}f} {:<6} {} {:.2f}\n", name, median(row.bare), decimals,
             unit, median(row.system), decimals, unit, ratio_name, median(row.ratios));
}

}  // namespace

int main(int argc, char** argv) {
  korvane::bench::die_prefix = "console_http: ";
  const std::chrono::milliseconds span(positional(argc, argv, 1, 2) * 1000);
  const int rounds = positional(argc, argv, 2, 5);
  const int loads = positional(argc, argv, 3, 50);
  const int clients = positional(argc, argv, 4, 4);

  auto broker = korvane::bench::start_whole_broker(1000, true);
  korvane::console::ConsoleState& state = *broker.console_state();
  for (int i = 0; i < kTopics; ++i) state.metrics().message->record(topic_name(i), 64);
  const std::uint16_t port = broker.api_address().port();
  // The API's rates are recomputed at most every half second: wait until
  // they hold every topic.
  {
    Connection connection(port);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (connection.get("/api/v1/topics").find(topic_name(kTopics - 1)) == std::string::npos) {
      if (Clock::now() > deadline) die("the topic list never held every topic");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The bare server answers with the bytes the console gave.
  std::map<std::string, std::string> answers;
  std::vector<std::string> assets;
  {
    Connection connection(port);
    for (const char* path : {"/api/v1/status", "/api/v1/topics"}) answers[path] = connection.get(path);
    answers["/"] = connection.get("/");
    assets = assets_of(answers["/"]);
    for (const std::string& asset : assets) answers[asset] = connection.get(asset);
  }
  BareServer bare(answers);
  std::size_t page_bytes = answers["/"].size();
  for (const std::string& asset : assets) page_bytes += answers[asset].size();

  fmt::print("console_http: {} topics, {} rounds of {} ms, {} clients for throughput, {} page loads per round\n",
             kTopics, rounds, span.count(), clients, loads);
  fmt::print("  answers: status {} bytes, topics {} bytes; page: index.html and {} assets, {} bytes\n",
             answers["/api/v1/status"].size(), answers["/api/v1/topics"].size(), assets.size(), page_bytes);
  for (const char* path : {"/api/v1/status", "/api/v1/topics"}) {
    Row throughput, latency;
    for (int r = 0; r < rounds; ++r) {
      measure(throughput, r, [&] { return requests_per_second(bare.port(), path, clients, span); },
              [&] { return requests_per_second(port, path, clients, span); });
      measure(latency, r, [&] { return median_latency_us(bare.port(), path, span); },
              [&] { return median_latency_us(port, path, span); });
    }
    print_row(fmt::format("{} throughput", path).c_str(), "req/s", throughput, "console/bare");
    print_row(fmt::format("{} median latency", path).c_str(), "us", latency, "console/bare");
  }
  Row page;
  for (int r = 0; r < rounds; ++r) {
    measure(page, r, [&] { return median_page_load_ms(bare.port(), assets, loads); },
            [&] { return median_page_load_ms(port, assets, loads); });
  }
  print_row("page load (every asset)", "ms", page, "console/bare", 3);
  (void)broker.stop();
  return 0;
}
