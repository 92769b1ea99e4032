/*
 * Serves fixed or computed HTTP responses on a free loopback port. One thread accepts connections
 * and starts a thread for each, which reads one request head, looks up the handler by path, sends
 * the answer with its optional delays and closes. mu_ guards the routes, the request log and the
 * list of threads. An eventfd that is written once and never read ends the waits in poll, so that
 * the destructor can join the threads.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace korvane::test_support {

namespace {

constexpr std::size_t kMaxRequestBytes = 64 * 1024;

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Waits up to `delay`; false when the client hung up or the server stopped.
bool pause(int fd, int wake_fd, std::chrono::milliseconds delay) {
  if (delay <= std::chrono::milliseconds::zero()) return true;
  const auto deadline = std::chrono::steady_clock::now() + delay;
  for (;;) {
    // Rounding up matters: 0.4 ms left, cut down to 0, would end the pause early, while 1 ms makes
    // poll wait once more.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return true;
    // Only a hang-up is watched for on the client's socket, not POLLIN, since unread request bytes
    // would otherwise wake poll at once.
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0 || (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would kill the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the blank line that ends the request head; false when the
// client hung up first or the server stopped.
bool read_head(int fd, int wake_fd, std::string& head) {
  char buf[4096];
  // The blank line may arrive split over two reads, so the search covers all that was gathered,
  // not just the last piece.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxRequestBytes) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    head.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

HttpRequest parse_head(std::string_view head) {
  HttpRequest request;
  std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  request.method = std::string(line.substr(0, sp1));
  // For GET /a?x=1 HTTP/1.1 the spaces are at 3 and 10, so the target is the 6 characters from 4,
  // /a?x=1, and the path becomes /a. Without a second space the count is huge and substr stops at
  // the end of the line.
  if (sp1 != std::string_view::npos) request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  request.path = request.target.substr(0, request.target.find('?'));
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view header = head.substr(start, line_end - start);
    const std::size_t colon = header.find(':');
    if (header.empty() || colon == std::string_view::npos) continue;
    std::string_view value = header.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    request.headers.emplace_back(std::string(header.substr(0, colon)), std::string(value));
  }
  return request;
}

std::string response_head(const HttpResponse& r) {
  // Content-Length counts the body even when a HEAD request will not get it. Each connection
  // serves one request, hence Connection: close.
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                 r.status, reason(r.status), r.content_type, r.body.size());
  for (const auto& [name, value] : r.headers) head += fmt::format("{}: {}\r\n", name, value);
  head += "\r\n";
  return head;
}

}  // namespace

HttpResponse HttpResponse::json(std::string body, int status) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::text(std::string body, int status) {
  HttpResponse r = json(std::move(body), status);
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

HttpResponse HttpResponse::redirect(std::string location, int status) {
  HttpResponse r = text("", status);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

HttpServer::HttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw_errno("http test server socket");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The destructor does not run for a constructor that throws, so each failure closes by hand what
  // is open so far.
  if (wake_fd_ < 0) {
    ::close(listen_fd_);
    throw_errno("http test server eventfd");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port was left at 0, so the system picks one, and getsockname writes it back into addr.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(listen_fd_);
    ::close(wake_fd_);
    throw std::system_error(err, std::generic_category(), "http test server listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  // Once the acceptor has ended, no thread is added to connections_. The list is then swapped out
  // and joined without the lock, because a thread in answer() needs mu_ to finish; the descriptors
  // are closed last, as these threads poll them.
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string HttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void HttpServer::route(std::string path, HttpHandler handler) {
  std::lock_guard lock(mu_);
  routes_[std::move(path)] = std::move(handler);
}

void HttpServer::route(std::string path, HttpResponse response) {
  route(std::move(path), [response = std::move(response)](const HttpRequest&) { return response; });
}

void HttpServer::redirect_chain(const std::string& path, int hops, const std::string& target) {
  // With path /a and 3 hops, /a leads to /a/hop1, that to /a/hop2, and that to the target. With 0
  // hops no route is set.
  for (int i = 0; i < hops; ++i) {
    const std::string from = i == 0 ? path : fmt::format("{}/hop{}", path, i);
    const std::string to = i + 1 == hops ? target : fmt::format("{}/hop{}", path, i + 1);
    route(from, HttpResponse::redirect(to));
  }
}

std::vector<std::string> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

HttpResponse HttpServer::answer(const HttpRequest& request) {
  HttpHandler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request.path);
    // The handler is copied so that a later route() for the same path cannot replace it while it
    // runs.
    if (auto it = routes_.find(request.path); it != routes_.end()) handler = it->second;
  }
  // The handler runs unlocked so that it may route or read requests itself.
  return handler ? handler(request) : HttpResponse::text("not found", 404);
}

void HttpServer::serve(int fd) {
  std::string head;
  if (read_head(fd, wake_fd_, head)) {
    const HttpRequest request = parse_head(head);
    const HttpResponse response = answer(request);
    // The conditions run in order and stop at the first failure, so a client that hangs up during
    // a delay gets nothing more. HEAD waits out the body delay too, but gets no body.
    if (pause(fd, wake_fd_, response.headers_delay) && send_all(fd, response_head(response)) &&
        pause(fd, wake_fd_, response.body_delay) && request.method != "HEAD") {
      send_all(fd, response.body);
    }
    ::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
}

}  // namespace korvane::test_support
