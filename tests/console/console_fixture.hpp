// What the console tests share: a hand-moved monotonic clock, a broker on
// loopback ephemeral ports (console on or off), a bare ZeroMQ subscriber of
// the message bus, and the registrations a node sends, as service calls and
// as messages.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "broker/handle/broker.hpp"
#include "console/clock.hpp"
#include "support/loopback_broker.hpp"

namespace korvane::console::test {

using namespace std::chrono_literals;

using korvane::test::eventually;

class ManualClock {
 public:
  Instant now() const { return Instant(std::chrono::nanoseconds(ns_->load())); }
  void advance(std::chrono::nanoseconds by) { ns_->fetch_add(by.count()); }
  MonotonicClock clock() const {
    return [ns = ns_] { return Instant(std::chrono::nanoseconds(ns->load())); };
  }

 private:
  // Far from zero, so that "30 s ago" is still after the epoch.
  std::shared_ptr<std::atomic<std::int64_t>> ns_ =
      std::make_shared<std::atomic<std::int64_t>>(std::chrono::nanoseconds(std::chrono::hours(1000)).count());
};

broker::parse_config::KorvaneConfig loopback_config(bool console_enabled);

// A started broker; the ready banner is swallowed.
broker::handle::KorvaneBroker start_broker(broker::parse_config::KorvaneConfig config);

std::string connect(const std::string& bound);

// A bare SUB socket on the broker's XPUB endpoint.
class BusTap {
 public:
  BusTap(const std::string& xpub, const std::string& prefix);

  struct Message {
    std::string topic;
    std::string payload;
    std::chrono::steady_clock::time_point at;
  };
  // The next message, or none within `timeout`.
  std::optional<Message> next(std::chrono::milliseconds timeout = 10s);
  // The next message on exactly `topic`, skipping others.
  std::optional<Message> next_on(const std::string& topic, std::chrono::milliseconds timeout = 10s);

 private:
  zmq::context_t context_;
  zmq::socket_t socket_;
};

// Registrations as a node sends them.
std::string topology_register(const std::string& id, const std::string& node, const std::string& kind,
                              const std::string& topic);
std::string topology_unregister(const std::string& id);
std::string topic_type_register(const std::string& topic, const std::string& type_name);

// One service call on the frontend; the reply body, or none on failure.
std::optional<std::string> call(const std::string& frontend, const std::string& service, const std::string& body);

}  // namespace korvane::console::test
