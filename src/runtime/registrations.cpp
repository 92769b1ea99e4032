/*
 * Sets up the DEALER sockets through which services, action servers and action clients reach the
 * broker, and follows a worker's connection afterwards. Both worker kinds go through
 * announced_worker, which creates the socket, attaches a monitor, connects, sends "READY" and only
 * then builds the registration; an action client just connects. Later, take_reconnection drains
 * the monitor's events, and say_ready_again repeats the announcement without waiting. A monitor
 * must be stopped while its socket is still open, which WorkerSocket sees to in its destructor and
 * move assignment.
 */
#include "runtime/registrations.hpp"

#include <zmq.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>

#include <fmt/core.h>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "runtime/executor_limits.hpp"
#include "service_bus/wire.hpp"
#include "zmq_helpers/context.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::runtime {
namespace {

using errors::BusError;
using zmq_helpers::with_limit_named;

std::string default_identity() { return "worker-" + common::uuid_v4_simple().substr(0, 8); }

// The connection event a worker announces itself again on. A handshake
// means the peer is a broker ready for "READY"; a bare connection is the
// nearest an older library reports.
#ifdef ZMQ_EVENT_HANDSHAKE_SUCCEEDED
constexpr std::uint16_t kConnectionEvent = ZMQ_EVENT_HANDSHAKE_SUCCEEDED;
#else
constexpr std::uint16_t kConnectionEvent = ZMQ_EVENT_CONNECTED;
#endif

// A DEALER socket set up as a worker: linger 0, marks, immediate, identity;
// not yet connected.
std::expected<zmq::socket_t, BusError> dealer_socket(zmq::context_t& context, const std::string* identity,
                                                     HighWaterMark hwm) {
  try {
    zmq::socket_t socket(context, zmq::socket_type::dealer);
    // Closing the socket drops what is still unsent, so ending the context does not wait for a
    // peer that is gone.
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::sndhwm, hwm.snd);
    socket.set(zmq::sockopt::rcvhwm, hwm.rcv);
    // Messages are queued only to completed connections. Without a peer, a non-blocking send then
    // fails with EAGAIN instead of sitting in a queue, and send_bounded builds on that.
    socket.set(zmq::sockopt::immediate, 1);
    // The identity applies to connections made after it is set, so this must come before connect.
    // Action clients pass null and set none.
    if (identity) socket.set(zmq::sockopt::routing_id, zmq::buffer(*identity));
    return socket;
  } catch (const zmq::error_t& e) {
    return std::unexpected(BusError::zmq(e.num()));
  }
}

// Success says only that the endpoint was accepted: ZeroMQ connects in the background, and a
// missing broker shows up later, when a send finds no connection.
std::expected<void, BusError> connect(zmq::socket_t& socket, const std::string& endpoint) {
  try {
    socket.connect(endpoint);
    return {};
  } catch (const zmq::error_t& e) {
    return std::unexpected(BusError::zmq(e.num()));
  }
}

constexpr int kMonitoredEvents = kConnectionEvent | ZMQ_EVENT_DISCONNECTED;

// Starts monitoring `socket` for connections and returns the connected
// reader. Its receive mark is unlimited: the monitor's sends block when the
// reader's queue is full, and they run on the I/O thread, which must never
// wait for a round that nobody is spinning.
std::expected<zmq::socket_t, BusError> monitor_connections(zmq::context_t& context, zmq::socket_t& socket) {
  // Every monitor needs an inproc address of its own, numbered from 0. Relaxed order is enough, as
  // only uniqueness matters.
  static std::atomic<std::uint64_t> next_monitor{0};
  const std::string address =
      fmt::format("inproc://korvane-worker-monitor-{}", next_monitor.fetch_add(1, std::memory_order_relaxed));
  if (zmq_socket_monitor(socket.handle(), address.c_str(), kMonitoredEvents) != 0) {
    return std::unexpected(BusError::zmq(zmq_errno()));
  }
  try {
    zmq::socket_t reader(context, zmq::socket_type::pair);
    reader.set(zmq::sockopt::linger, 0);
    reader.set(zmq::sockopt::rcvhwm, 0);
    reader.connect(address);
    return reader;
  } catch (const zmq::error_t& e) {
    // The monitor is already running here and is switched off, so that a failed reader leaves
    // nothing attached to the socket.
    zmq_socket_monitor(socket.handle(), nullptr, 0);
    return std::unexpected(BusError::zmq(e.num()));
  }
}

struct WorkerParts {
  std::string identity;
  WorkerSocket socket;
  Instant announced;
};

// Monitored before it connects, so the first connection is the one counted
// as the first.
std::expected<WorkerParts, BusError> connect_and_announce(zmq::context_t& context, const std::string& name,
                                                          const std::string& endpoint,
                                                          std::optional<std::string> identity, HighWaterMark hwm) {
  std::string chosen = identity ? std::move(*identity) : default_identity();
  const auto failed = [&](BusError error) { return std::unexpected(with_limit_named(std::move(error), context)); };
  auto dealer = dealer_socket(context, &chosen, hwm);
  if (!dealer) return failed(dealer.error());
  auto monitor = monitor_connections(context, *dealer);
  if (!monitor) return failed(monitor.error());
  // From here on the WorkerSocket owns both ends, so an early return below stops the monitor and
  // closes them.
  WorkerSocket worker(std::move(*dealer), std::move(*monitor));
  if (auto connected = connect(worker.socket, endpoint); !connected) return failed(connected.error());
  const auto ready = service_bus::wire::command_parts(service_bus::wire::Command::Ready, name);
  // A connection the process had no descriptor for fails here, by time-out.
  if (auto sent = send_bounded(worker.socket, ready, kReadySendBound); !sent) return failed(sent.error());
  return WorkerParts{std::move(chosen), std::move(worker), std::chrono::steady_clock::now()};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::uint64_t new_watch_key() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

WorkerSocket::WorkerSocket(zmq::socket_t socket, zmq::socket_t monitor)
    : socket(std::move(socket)), monitor(std::move(monitor)) {}

WorkerSocket& WorkerSocket::operator=(WorkerSocket&& other) noexcept {
  if (this == &other) return *this;
  // The old socket must still be open at this point, because the monitor is stopped through its
  // handle; the assignments below replace it.
  stop_monitor();
  monitor = std::move(other.monitor);
  socket = std::move(other.socket);
  // The connection history moves with the socket. If the count were lost, the next reconnection
  // would pass for a first connection.
  connections = other.connections;
  connected = other.connected;
  ready_owed = other.ready_owed;
  watch_key = other.watch_key;
  return *this;
}

WorkerSocket::~WorkerSocket() { stop_monitor(); }

void WorkerSocket::stop_monitor() noexcept {
  // After a move the socket is empty and nothing is done. A null address with no events tells
  // ZeroMQ to detach the monitor.
  if (socket && monitor) zmq_socket_monitor(socket.handle(), nullptr, 0);
}

// Drains the pending events without waiting and tells whether a connection after the first was
// among them. The second connection raises `connections` to 2 and gives true; several
// reconnections in one drain still give a single true. The events are consumed, so the next call
// does not report them again.
bool WorkerSocket::take_reconnection() {
  bool again = false;
  for (;;) {
    // Each event is two frames: the event number and its value, then the
    // peer's address.
    auto event = zmq_helpers::recv_multipart(monitor, ZMQ_DONTWAIT);
    // An empty queue is the usual way out; any other receive error ends the drain too, with what
    // was learned so far.
    if (!event) return again;
    if (event->empty() || (*event)[0].size() < sizeof(std::uint16_t)) continue;
    std::uint16_t number = 0;
    std::memcpy(&number, (*event)[0].data(), sizeof number);
    if (number == ZMQ_EVENT_DISCONNECTED) connected = false;
    if (number != kConnectionEvent) continue;
    connected = true;
    if (++connections > 1) again = true;
  }
}

std::expected<void, BusError> send_bounded(zmq::socket_ref socket, std::span<const std::string_view> parts,
                                           std::chrono::milliseconds bound) {
  const auto deadline = common::deadline_after(bound);
  for (;;) {
    // The send is tried before the clock is read, so a bound of 0 still makes one attempt. The
    // deadline is fixed once, so retries do not extend it.
    auto sent = zmq_helpers::send_parts(socket, parts, ZMQ_DONTWAIT);
    if (sent || sent.error().zmq_errno() != EAGAIN) return sent;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds, so with less than 1 ms to go the EAGAIN of the
    // last try is returned.
    if (left.count() <= 0) return sent;
    zmq_pollitem_t item{socket.handle(), 0, ZMQ_POLLOUT, 0};
    // Whether the socket became writable or the time ran out, the loop tries the send again and
    // lets that decide.
    auto ready = zmq_helpers::poll(std::span(&item, 1), left);
    if (!ready) return std::unexpected(ready.error());
  }
}

std::expected<void, BusError> say_ready_again(WorkerSocket& worker, std::string_view name) {
  const auto parts = service_bus::wire::command_parts(service_bus::wire::Command::Ready, name);
  auto sent = send_bounded(worker.socket, parts, std::chrono::milliseconds(0));
  // Only a send that found no room or no connection leaves the announcement owed. Success or
  // another error clears the flag, and the error still reaches the caller through the return
  // value.
  worker.ready_owed = !sent && sent.error().zmq_errno() == EAGAIN;
  return sent;
}

namespace {

// At least 1 ms (0 asks for heartbeats as often as may be), and a count
// past the clock's range lasts as long as the clock can count.
std::chrono::milliseconds heartbeat_interval_of(std::uint64_t ms) {
  return std::max(common::millis_to_duration(ms), std::chrono::milliseconds(1));
}

// A worker's DEALER connected and announced, in the registration of its kind:
// the fields every worker has, then `extra` (what only that kind keeps).
template <typename Registration, typename Handler, typename... Extra>
std::expected<Registration, BusError> announced_worker(std::uint64_t id, zmq::context_t& context, std::string name,
                                                       Handler handler, CallbackGroup group, const std::string& endpoint,
                                                       std::optional<std::string> identity, std::uint64_t heartbeat_ms,
                                                       HighWaterMark hwm, Extra... extra) {
  auto parts = connect_and_announce(context, name, endpoint, std::move(identity), hwm);
  if (!parts) return std::unexpected(parts.error());
  // The fields are filled by position, so their order here must match the registration types. The
  // inner braces fill the WorkerSocket base, and `extra` comes last. `name` is moved only now,
  // after the announcement has used it.
  return Registration{{std::move(parts->socket)},
                      std::move(name),
                      std::move(parts->identity),
                      heartbeat_interval_of(heartbeat_ms),
                      parts->announced,
                      std::move(group),
                      std::move(handler),
                      id,
                      std::move(extra)...};
}

}  // namespace

std::expected<ServiceRegistration, BusError> ServiceRegistration::create(
    std::uint64_t id, zmq::context_t& context, std::string name, ServiceHandler handler, CallbackGroup group,
    const std::string& endpoint, std::optional<std::string> identity, std::uint64_t heartbeat_ms,
    HighWaterMark hwm) {
  return announced_worker<ServiceRegistration>(id, context, std::move(name), std::move(handler), std::move(group),
                                               endpoint, std::move(identity), heartbeat_ms, hwm);
}

std::expected<ActionRegistration, BusError> ActionRegistration::create_live(
    std::uint64_t id, zmq::context_t& context, std::string name, LiveActionHandler handler, CallbackGroup group,
    const std::string& endpoint, std::optional<std::string> identity, std::uint64_t heartbeat_ms,
    HighWaterMark hwm) {
  // The last argument is the extra field of an action: a CancelFlags object made afresh for each
  // registration.
  return announced_worker<ActionRegistration>(id, context, std::move(name), std::move(handler), std::move(group),
                                              endpoint, std::move(identity), heartbeat_ms, hwm,
                                              std::make_shared<CancelFlags>());
}

std::expected<ActionRegistration, BusError> ActionRegistration::create(
    std::uint64_t id, zmq::context_t& context, std::string name, BatchActionHandler handler, CallbackGroup group,
    const std::string& endpoint, std::optional<std::string> identity, std::uint64_t heartbeat_ms,
    HighWaterMark hwm) {
  return create_live(id, context, std::move(name), wrap_batch_action_handler(std::move(handler)), std::move(group),
                     endpoint, std::move(identity), heartbeat_ms, hwm);
}

std::expected<ActionClientRegistration, BusError> ActionClientRegistration::create(zmq::context_t& context,
                                                                                  const std::string& endpoint,
                                                                                  HighWaterMark hwm) {
  // A client does not act as a worker: it has no monitor and sends no "READY".
  auto socket = dealer_socket(context, nullptr, hwm);
  if (!socket) return std::unexpected(with_limit_named(socket.error(), context));
  if (auto connected = connect(*socket, endpoint); !connected) return std::unexpected(connected.error());
  return ActionClientRegistration{endpoint, std::move(*socket)};
}

zmq::socket_ref socket_of(Registration& registration) {
  return std::visit([](auto& r) -> zmq::socket_ref { return r.socket; }, registration);
}

std::uint64_t watch_key_of(const Registration& registration) {
  return std::visit([](const auto& r) { return r.watch_key; }, registration);
}

// Services and actions convert to their WorkerSocket base; any other kind gives null, which the
// caller has to test for. The registration keeps ownership.
WorkerSocket* worker_socket_of(Registration& registration) {
  if (auto* service = std::get_if<ServiceRegistration>(&registration)) return service;
  if (auto* action = std::get_if<ActionRegistration>(&registration)) return action;
  return nullptr;
}

// Runs the batch handler once per goal and walks its entries in order. The entries "feedback" with
// "10", "feedback" with "50" and "Result" with "done" publish "10" and "50" and return "done".
LiveActionHandler wrap_batch_action_handler(BatchActionHandler handler) {
  return make_live_action_handler([handler = std::move(handler)](std::string_view goal,
                                                                  const ActionGoalContext& context) {
    // Stays empty when no entry is a result; with several, the last one wins. Entries of other
    // phases are skipped.
    std::string result;
    for (auto& [phase, body] : (*handler)(goal)) {
      const std::string lowered = ascii_lower(phase);
      if (lowered == "result") {
        result = std::move(body);
      } else if (lowered == "feedback") {
        context.publish_feedback(body);
      }
    }
    return result;
  });
}

}  // namespace korvane::runtime
