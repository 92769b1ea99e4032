// A stand-in for the gateway's /ws endpoint, scripted by the test: it accepts
// WebSocket connections one after another on a loopback port, records every
// frame the client sends with its arrival time, and answers PING with PONG
// only while told to. A REQUEST is taken and left open (no DATA, no
// TRAILER) so that the test sees which streams the client keeps open; a
// CANCEL is answered with a TRAILER status 1, as the gateway does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ws_rpc/frame.hpp"

namespace korvane::runtime::ws_test {

struct Received {
  int connection = 0;  // 1 for the first accepted connection
  std::chrono::steady_clock::time_point at;
  ws_rpc::Frame frame;
};

class ScriptedGateway {
 public:
  ScriptedGateway();
  ~ScriptedGateway();

  std::string url() const;
  void answer_pings(bool on) { answer_pings_.store(on); }

  std::vector<Received> received() const;
  // When each connection was opened (handshake done) and ended.
  std::vector<std::chrono::steady_clock::time_point> opened() const;
  std::vector<std::chrono::steady_clock::time_point> ended() const;
  bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

 private:
  void serve();

  std::atomic<bool> answer_pings_{true};
  std::atomic<bool> stop_{false};
  int listen_fd_ = -1;
  std::atomic<int> current_fd_{-1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Received> received_;
  std::vector<std::chrono::steady_clock::time_point> opened_;
  std::vector<std::chrono::steady_clock::time_point> ended_;
  std::thread thread_;
};

}  // namespace korvane::runtime::ws_test
