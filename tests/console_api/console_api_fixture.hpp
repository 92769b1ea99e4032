// What the console API tests share: a broker with its console on loopback
// ephemeral ports, plain HTTP/1.1 exchanges on fresh connections, and an
// event-stream reader that decodes the chunked body as it arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "broker/handle/broker.hpp"

namespace korvane::console::test {

using namespace std::chrono_literals;

broker::parse_config::KorvaneConfig console_config();
// A started broker; the ready banner is swallowed.
broker::handle::KorvaneBroker start_console_broker(broker::parse_config::KorvaneConfig config = console_config());
std::uint16_t api_port(const broker::handle::KorvaneBroker& broker);

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const;
};

// One request with "Connection: close"; status 0 when the exchange failed.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       std::chrono::milliseconds timeout = 20s);
inline HttpReply http_get(std::uint16_t port, const std::string& target) { return http_request(port, "GET", target); }

// A GET of "/api/v1/events" read incrementally.
class EventStreamClient {
 public:
  explicit EventStreamClient(std::uint16_t port, const std::string& target = "/api/v1/events");
  ~EventStreamClient();
  EventStreamClient(const EventStreamClient&) = delete;
  EventStreamClient& operator=(const EventStreamClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Whether the server ended the body or closed the connection.
  bool ended() const { return ended_; }
  // Reads until the decoded body holds `text` past what earlier calls took;
  // false on time-out or end of stream.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 20s);
  // Reads until the server ends the body; true when it did in time.
  bool wait_for_end(std::chrono::milliseconds timeout = 20s);
  // The decoded body so far; the response head once it arrived.
  const std::string& body() const { return body_; }
  const HttpReply& head() const { return head_; }
  // Events of the body so far, one vector of lines per event, the empty
  // line that ends each left out; comments are events of one line ":".
  std::vector<std::vector<std::string>> events() const;

 private:
  // Reads once; false at end or on error.
  bool read_some(std::chrono::steady_clock::time_point deadline);
  void decode();

  int fd_ = -1;
  std::string raw_;
  bool head_done_ = false;
  bool ended_ = false;
  HttpReply head_;
  std::string body_;
  std::size_t search_from_ = 0;
};

// A bare SUB socket on the broker's XPUB endpoint: with a subscriber, the
// message bus forwards and counts the traffic of the topics it wants.
class BusSubscriber {
 public:
  BusSubscriber(const broker::handle::KorvaneBroker& broker, const std::string& prefix);

 private:
  zmq::context_t context_;
  zmq::socket_t socket_;
};

// Bytes of a file, or none.
std::optional<std::string> read_file(const std::string& path);

}  // namespace korvane::console::test
