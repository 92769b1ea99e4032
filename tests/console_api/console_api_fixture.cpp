/*
 * Starts console brokers for the tests and speaks HTTP/1.1 to them over plain sockets. A single
 * request reads until the server closes and then parses the whole reply, while the event-stream
 * client keeps its connection and decodes whatever has arrived after each read. Both use the same
 * helpers for sending, reading against a deadline, parsing the head and undoing the chunked
 * coding. In the stream client, bytes move from `raw_` to `head_` once and then chunk by chunk to
 * `body_`, where the waiting calls search.
 */
#include "console_api_fixture.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "broker/handle/addresses.hpp"
#include "support/loopback_broker.hpp"
#include "support/loopback_connect.hpp"

namespace korvane::console::test {
namespace {

using korvane::test::connect_loopback;

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // `send` may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the peer into an error return; otherwise SIGPIPE could end the test process.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads what is there within the deadline; 0 at end, -1 on time-out/error.
ssize_t read_until(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Less than a whole millisecond left counts as 0 and is a time-out. Returning here also keeps a
  // negative value from `poll`, which would wait without limit.
  if (left.count() <= 0) return -1;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
  char buf[65536];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) into.append(buf, static_cast<std::size_t>(n));
  return n;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Parses the status line and headers of `raw` up to the blank line.
HttpReply parse_head(const std::string& raw, std::size_t end) {
  HttpReply reply;
  std::istringstream lines(raw.substr(0, end));
  std::string line;
  std::getline(lines, line);
  // In "HTTP/1.1 200" the code is the three characters from index 9. A shorter line leaves the
  // status at 0, the mark of a failed exchange.
  if (line.size() > 12) reply.status = std::stoi(line.substr(9, 3));
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // Names are stored in lower case, and `header` lowers its argument too, so look-ups ignore
    // case. If a header is repeated, the last value stays.
    reply.headers[lower(line.substr(0, colon))] = value;
  }
  return reply;
}

// Decodes a chunked body from `in`; returns the bytes consumed and sets
// `done` at the last chunk.
std::size_t decode_chunks(const std::string& in, std::size_t from, std::string& out, bool& done) {
  std::size_t at = from;
  for (;;) {
    const auto line_end = in.find("\r\n", at);
    if (line_end == std::string::npos) return at;
    const std::size_t size = std::stoul(in.substr(at, line_end - at), nullptr, 16);
    if (size == 0) {
      done = true;
      return line_end + 2;
    }
    // A chunk is taken only when its data and closing line break are all there. For
    // "5\r\nhello\r\n" the size line ends at 1, so 1 + 2 + 5 + 2 = 10 bytes are needed and `at`
    // moves to 10. With fewer, the start of the chunk is returned and the caller can try again
    // from there.
    if (in.size() < line_end + 2 + size + 2) return at;
    out.append(in, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
}

}  // namespace

std::string HttpReply::header(const std::string& name) const {
  const auto found = headers.find(lower(name));
  return found == headers.end() ? std::string() : found->second;
}

broker::parse_config::KorvaneConfig console_config() {
  auto config = korvane::test::loopback_broker_config();
  config.console.console_enabled = true;
  return config;
}

broker::handle::KorvaneBroker start_console_broker(broker::parse_config::KorvaneConfig config) {
  return korvane::test::start_quiet_broker(std::move(config));
}

std::uint16_t api_port(const broker::handle::KorvaneBroker& broker) { return broker.api_address().port(); }

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       std::chrono::milliseconds timeout) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string raw;
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send_all(fd, request)) {
    // The request asks for "Connection: close", so the end of the stream marks the end of the body
    // and no length has to be read.
    while (read_until(fd, raw, deadline) > 0) {
    }
  }
  ::close(fd);
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  HttpReply reply = parse_head(raw, end);
  std::string body = raw.substr(end + 4);
  if (lower(reply.header("transfer-encoding")) == "chunked") {
    bool done = false;
    decode_chunks(body, 0, reply.body, done);
  } else {
    reply.body = std::move(body);
  }
  return reply;
}

EventStreamClient::EventStreamClient(std::uint16_t port, const std::string& target) {
  fd_ = connect_loopback(port);
  if (fd_ < 0) return;
  if (!send_all(fd_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
    ::close(fd_);
    fd_ = -1;
  }
}

EventStreamClient::~EventStreamClient() {
  if (fd_ >= 0) ::close(fd_);
}

void EventStreamClient::decode() {
  // The head must be complete and cut from `raw_` before any chunk is decoded, or its text would
  // be read as a chunk size.
  if (!head_done_) {
    const auto end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    head_ = parse_head(raw_, end);
    raw_.erase(0, end + 4);
    head_done_ = true;
  }
  bool done = false;
  const std::size_t used = decode_chunks(raw_, 0, body_, done);
  // Only whole chunks are dropped; a partial one stays at the front for the next read to complete.
  raw_.erase(0, used);
  if (done) ended_ = true;
}

bool EventStreamClient::read_some(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || ended_) return false;
  const ssize_t n = read_until(fd_, raw_, deadline);
  if (n == 0) ended_ = true;
  decode();
  return n > 0;
}

bool EventStreamClient::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto found = body_.find(text, search_from_);
    if (found != std::string::npos) {
      // Moving past the match means that waiting twice for the same text needs a second
      // occurrence.
      search_from_ = found + text.size();
      return true;
    }
    // A failed read alone does not end the wait: in the last millisecond reads give up before the
    // deadline has really passed.
    if (!read_some(deadline) && (ended_ || std::chrono::steady_clock::now() >= deadline)) return false;
  }
}

bool EventStreamClient::wait_for_end(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    if (!read_some(deadline) && !ended_ && std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

std::vector<std::vector<std::string>> EventStreamClient::events() const {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> current;
  std::size_t at = 0;
  for (;;) {
    const auto end = body_.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = body_.substr(at, end - at);
    at = end + 1;
    if (line.empty()) {
      // An event is added only at its empty line, so one still arriving is left out.
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return out;
}

BusSubscriber::BusSubscriber(const broker::handle::KorvaneBroker& broker, const std::string& prefix)
    : socket_(context_, zmq::socket_type::sub) {
  socket_.set(zmq::sockopt::linger, 0);
  // The subscription travels to the broker in the background, so it may not have taken effect when
  // the constructor returns.
  socket_.set(zmq::sockopt::subscribe, prefix);
  socket_.connect(broker::handle::bind_to_connect(broker.message_xpub()));
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // An empty file gives an empty string, which differs from the empty optional of a file that
  // cannot be opened.
  out << in.rdbuf();
  return out.str();
}

}  // namespace korvane::console::test
