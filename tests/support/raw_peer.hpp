// RawPeer: one ZeroMQ socket driven frame by frame, to play a client, worker
// or broker by hand and to check exactly what is on the wire. Frames are byte
// strings; receives wait with a deadline and never hang a test.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

namespace korvane::test_support {

using RawFrames = std::vector<std::string>;

class RawPeer {
 public:
  // A socket of `type` with linger 0 on `context` (a fresh context when none
  // is given). A non-empty `identity` becomes the routing identity.
  explicit RawPeer(zmq::socket_type type, std::shared_ptr<zmq::context_t> context = nullptr,
                   const std::string& identity = {});

  void connect(const std::string& endpoint);
  // Binds and returns the resolved endpoint (port 0 becomes real).
  std::string bind(const std::string& endpoint);

  void send(const RawFrames& frames);
  // The next message, or nothing when none arrives within `timeout`.
  std::optional<RawFrames> recv(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Receives until a message satisfies `pred` (others are discarded).
  template <typename Pred>
  std::optional<RawFrames> recv_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto frames = recv(left);
      if (!frames) return std::nullopt;
      if (pred(*frames)) return frames;
    }
  }

  zmq::socket_t& socket() { return socket_; }

 private:
  std::shared_ptr<zmq::context_t> context_;
  zmq::socket_t socket_;
};

// A socket's "tcp://0.0.0.0:port" as a loopback connect endpoint.
std::string loopback(const std::string& bound_endpoint);

}  // namespace korvane::test_support
