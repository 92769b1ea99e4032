// The sockets an executor owns, one record each: SUB sockets on the message
// bus, service and action workers (DEALER sockets on a bus backend that
// announce themselves with "READY"), and the executor's one action client.
// Creation connects and announces; nothing else here touches the network.
//
// Sends toward a broker never wait without bound (executor_limits.hpp).
//
// A worker's socket reconnects by itself when the broker comes back on the
// same address, but the new broker ignores its heartbeats until it hears
// "READY" again. So each worker socket carries a monitor that reports every
// connection it makes and loses, for whoever owns the socket to announce it
// anew, and to know whether a reply that waits has a broker to go to.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include <zmq.hpp>

#include "errors/bus_error.hpp"
#include "runtime/callback_group.hpp"
#include "runtime/handlers.hpp"
#include "runtime/high_water_mark.hpp"
#include "runtime/timers.hpp"
#include "runtime/topic_callbacks.hpp"

namespace korvane::runtime {

// Sends the parts as one message, waiting at most `bound` for the socket to
// take it (zero: not at all). A message that cannot go out in time fails
// with Zmq(EAGAIN).
std::expected<void, errors::BusError> send_bounded(zmq::socket_ref socket, std::span<const std::string_view> parts,
                                                   std::chrono::milliseconds bound);

// A number naming one registration for its whole life, never given twice in
// a process: whoever watches the sockets of a registration list knows by it
// which registration a socket belongs to, however the list moves them.
std::uint64_t new_watch_key();

// A worker's DEALER socket and the monitor of its connections. The monitor
// is stopped before the socket closes, also when a registration is moved
// over another: a monitor whose reader went blocks the context's I/O thread
// at its next event.
struct WorkerSocket {
  WorkerSocket(zmq::socket_t socket, zmq::socket_t monitor);
  WorkerSocket(WorkerSocket&&) noexcept = default;
  WorkerSocket& operator=(WorkerSocket&& other) noexcept;
  ~WorkerSocket();

  // Reads the connection events queued so far; true when one of them is a
  // connection made after the first, to a broker that may not know us.
  bool take_reconnection();

  zmq::socket_t socket;
  // PAIR socket on which the connection events of `socket` arrive.
  zmq::socket_t monitor;
  std::uint64_t connections = 0;
  // As the last event read says; the "READY" at creation went through a
  // connection, so a new worker starts connected.
  bool connected = true;
  // A "READY" said again that the socket could not take at once: it goes
  // once the socket has room (the round polls for that), never by waiting.
  bool ready_owed = false;
  std::uint64_t watch_key = new_watch_key();

 private:
  void stop_monitor() noexcept;
};

// Says "READY" with `name` again without waiting. While the socket cannot
// take it (no broker connected, or its queue full) the worker owes it, and
// the error says why it is not out yet.
std::expected<void, errors::BusError> say_ready_again(WorkerSocket& worker, std::string_view name);

// One SUB socket and the subscriptions made through it: its filters are the
// keys of `callbacks`, and a message it receives runs only these callbacks.
// Nodes on other endpoints (another broker, or the same broker under another
// endpoint text) have sockets of their own, so each callback runs once per
// message its own socket receives.
struct SubscriberRegistration {
  std::string endpoint;
  zmq::socket_t socket;
  TopicCallbackMap callbacks;
  std::uint64_t watch_key = new_watch_key();
};

struct ServiceRegistration : WorkerSocket {
  static std::expected<ServiceRegistration, errors::BusError> create(
      std::uint64_t id, zmq::context_t& context, std::string name, ServiceHandler handler, CallbackGroup group,
      const std::string& endpoint, std::optional<std::string> identity, std::uint64_t heartbeat_ms,
      HighWaterMark hwm);

  std::string name;
  std::string identity;
  std::chrono::milliseconds heartbeat_interval;
  Instant last_heartbeat;
  CallbackGroup group;
  ServiceHandler handler;
  std::uint64_t id = 0;
};

// Goal id -> the cancel flag of the goal that holds that id now.
struct CancelFlags {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> flags;
};

struct ActionRegistration : WorkerSocket {
  static std::expected<ActionRegistration, errors::BusError> create_live(
      std::uint64_t id, zmq::context_t& context, std::string name, LiveActionHandler handler, CallbackGroup group,
      const std::string& endpoint, std::optional<std::string> identity, std::uint64_t heartbeat_ms,
      HighWaterMark hwm);
  static std::expected<ActionRegistration, errors::BusError> create(
      std::uint64_t id, zmq::context_t& context, std::string name, BatchActionHandler handler, CallbackGroup group,
      const std::string& endpoint, std::optional<std::string> identity, std::uint64_t heartbeat_ms,
      HighWaterMark hwm);

  std::string name;
  std::string identity;
  std::chrono::milliseconds heartbeat_interval;
  Instant last_heartbeat;
  CallbackGroup group;
  LiveActionHandler handler;
  std::uint64_t id = 0;
  std::shared_ptr<CancelFlags> cancel_flags;
};

struct ActionClientRegistration {
  static std::expected<ActionClientRegistration, errors::BusError> create(zmq::context_t& context,
                                                                          const std::string& endpoint,
                                                                          HighWaterMark hwm);

  std::string endpoint;
  zmq::socket_t socket;
  std::uint64_t watch_key = new_watch_key();
};

using Registration =
    std::variant<SubscriberRegistration, ServiceRegistration, ActionRegistration, ActionClientRegistration>;

// An executor's registrations in poll and dispatch order. Every change of
// the list itself (an entry added or removed, the whole list taken) moves
// its generation on, so that whoever keeps something derived from the list
// (which socket is whose, where a reply leaves) knows to derive it anew.
class Registrations {
 public:
  using iterator = std::vector<Registration>::iterator;

  iterator begin() { return list_.begin(); }
  iterator end() { return list_.end(); }
  std::vector<Registration>::const_iterator begin() const { return list_.begin(); }
  std::vector<Registration>::const_iterator end() const { return list_.end(); }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  Registration& operator[](std::size_t index) { return list_[index]; }

  template <class R>
  void add(R&& registration) {
    list_.emplace_back(std::forward<R>(registration));
    ++generation_;
  }
  iterator erase(iterator at) {
    ++generation_;
    return list_.erase(at);
  }
  std::vector<Registration> take_all() {
    ++generation_;
    return std::exchange(list_, {});
  }
  std::uint64_t generation() const { return generation_; }

 private:
  std::vector<Registration> list_;
  std::uint64_t generation_ = 0;
};

zmq::socket_ref socket_of(Registration& registration);
std::uint64_t watch_key_of(const Registration& registration);
// The worker socket of a service or action worker; null for the others.
WorkerSocket* worker_socket_of(Registration& registration);

// A live handler that runs the batch handler, publishes its FEEDBACK bodies
// in order and answers with the body of its last RESULT (empty without one).
LiveActionHandler wrap_batch_action_handler(BatchActionHandler handler);

}  // namespace korvane::runtime
