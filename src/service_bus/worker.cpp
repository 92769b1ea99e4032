/*
 * Runs one DEALER socket as a bus worker, one step at a time. with_hwm() connects it and sends
 * READY before handing the worker out, so a caller gets either an announced worker or an error.
 * After that serve_once() has to be called again and again, since heartbeats and requests are both
 * dealt with inside it. A null socket_ is the closed state. READY and replies go through
 * send_waiting(), which may block; heartbeats and DISCONNECT go through send_command(), which does
 * not.
 */
#include "service_bus/worker.hpp"

#include <array>
#include <cerrno>
#include <exception>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "service_bus/wire.hpp"
#include "transports/endpoints.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::service_bus {
namespace {

using errors::BusError;

constexpr std::string_view kLogWorker = "korvane::service_bus::worker";
constexpr std::uint16_t kDefaultBackendPort = 15663;

std::string default_identity() { return "worker-" + common::uuid_v4_simple().substr(0, 8); }

// Options are set before connecting because the high-water marks and the routing id apply to
// connections made afterwards. A linger of 0 lets the socket and its context close without waiting
// for undelivered messages. Immediate queues messages on completed connections only, which is what
// makes the READY send wait.
std::expected<void, BusError> configure(zmq::socket_t& socket, std::int32_t snd_hwm, std::int32_t rcv_hwm,
                                        const std::string& identity, const std::string& endpoint) {
  for (auto [option, value] : std::array<std::pair<int, int>, 4>{
           {{ZMQ_LINGER, 0}, {ZMQ_SNDHWM, snd_hwm}, {ZMQ_RCVHWM, rcv_hwm}, {ZMQ_IMMEDIATE, 1}}}) {
    if (zmq_setsockopt(socket.handle(), option, &value, sizeof value) != 0) {
      return std::unexpected(BusError::last_zmq());
    }
  }
  if (zmq_setsockopt(socket.handle(), ZMQ_ROUTING_ID, identity.data(), identity.size()) != 0 ||
      zmq_connect(socket.handle(), endpoint.c_str()) != 0) {
    return std::unexpected(BusError::last_zmq());
  }
  return {};
}

}  // namespace

std::expected<ServiceWorker, BusError> ServiceWorker::with_hwm(std::string service, ServiceHandler handler,
                                                              std::optional<std::string> endpoint,
                                                              std::optional<std::string> identity,
                                                              std::uint64_t heartbeat_interval_ms,
                                                              std::int32_t snd_hwm, std::int32_t rcv_hwm,
                                                              const std::atomic<bool>* stop) {
  ServiceWorker worker;
  worker.stop_ = stop;
  try {
    worker.context_ = std::make_unique<zmq::context_t>();
  } catch (const zmq::error_t& e) {
    return std::unexpected(BusError::zmq(e.num()));
  }
  if (!endpoint) {
    auto picked = transports::pick_endpoint("localhost", kDefaultBackendPort, transports::kServiceBackend, "tcp");
    if (!picked) return std::unexpected(BusError::protocol(picked.error()));
    endpoint = std::move(*picked);
  }
  worker.service_ = std::move(service);
  worker.endpoint_ = std::move(*endpoint);
  worker.identity_ = identity ? std::move(*identity) : default_identity();
  worker.handler_ = std::move(handler);

  // Declared after worker, so an early return destroys the socket before the context, whose
  // destruction would block while a socket is still open.
  std::unique_ptr<zmq::socket_t> socket;
  try {
    socket = std::make_unique<zmq::socket_t>(*worker.context_, zmq::socket_type::dealer);
  } catch (const zmq::error_t& e) {
    return std::unexpected(BusError::zmq(e.num()));
  }
  if (auto r = configure(*socket, snd_hwm, rcv_hwm, worker.identity_, worker.endpoint_); !r) {
    const int zero = 0;
    zmq_setsockopt(socket->handle(), ZMQ_LINGER, &zero, sizeof zero);
    return std::unexpected(r.error());
  }
  worker.heartbeat_interval_ = common::millis_to_duration(heartbeat_interval_ms);
  worker.last_heartbeat_ = Clock::now();

  worker.socket_ = std::move(socket);
  zmq_helpers::Frames ready;
  for (std::string_view part : wire::command_parts(wire::Command::Ready, worker.service_)) ready.emplace_back(part);
  if (auto sent = worker.send_waiting(ready); !sent) {
    // With the socket gone, close() in the destructor does nothing, so no DISCONNECT follows a
    // READY that was not sent.
    worker.socket_.reset();
    return std::unexpected(sent.error());
  }
  // The READY send may have waited long; restarting the interval here makes the first heartbeat
  // due a full interval after it.
  worker.last_heartbeat_ = Clock::now();
  KORVANE_INFO(kLogWorker, "service worker {} registered for {} on {}", common::utf8_lossy(worker.identity_),
               worker.service_, worker.endpoint_);
  return worker;
}

// close() comes first so that DISCONNECT still carries the old service name and the old socket is
// gone before the old context is destroyed by the assignment to context_. The moved-from worker is
// left with a null socket_, so its destructor sends nothing.
ServiceWorker& ServiceWorker::operator=(ServiceWorker&& other) noexcept {
  if (this != &other) {
    close();
    service_ = std::move(other.service_);
    endpoint_ = std::move(other.endpoint_);
    identity_ = std::move(other.identity_);
    heartbeat_interval_ = other.heartbeat_interval_;
    last_heartbeat_ = other.last_heartbeat_;
    socket_ = std::move(other.socket_);
    context_ = std::move(other.context_);
    handler_ = std::move(other.handler_);
    stop_ = other.stop_;
  }
  return *this;
}

ServiceWorker::~ServiceWorker() { close(); }

std::expected<void, BusError> ServiceWorker::send_waiting(zmq_helpers::Frames& frames) {
  if (stop_ == nullptr) return zmq_helpers::send_multipart(*socket_, frames);
  // Without a connection (immediate is on) or room, the send would wait
  // without end; waiting in slices lets the stop flag end the wait.
  constexpr std::chrono::milliseconds kSlice{100};
  for (;;) {
    auto sent = zmq_helpers::send_multipart(*socket_, frames, ZMQ_DONTWAIT);
    if (sent || sent.error().zmq_errno() != EAGAIN) return sent;
    // Read after the attempt, so a message still goes out when the flag is raised but there is
    // room at once. Otherwise the caller gets the EAGAIN.
    if (stop_->load(std::memory_order_relaxed)) return sent;
    zmq_pollitem_t item{socket_->handle(), 0, ZMQ_POLLOUT, 0};
    if (auto ready = zmq_helpers::poll({&item, 1}, kSlice); !ready) return std::unexpected(ready.error());
  }
}

// Neither a full queue nor a missing connection blocks here, and the result is dropped, so close()
// can use it from the destructor.
void ServiceWorker::send_command(wire::Command command) {
  (void)zmq_helpers::send_parts(*socket_, wire::command_parts(command, service_), ZMQ_DONTWAIT);
}

std::expected<bool, BusError> ServiceWorker::serve_once(std::int64_t timeout_ms) {
  const auto now = Clock::now();
  // In whole milliseconds, which the interval fills up to their limit.
  const auto elapsed = std::chrono::floor<std::chrono::milliseconds>(now - last_heartbeat_);
  if (elapsed >= heartbeat_interval_) {
    if (socket_) send_command(wire::Command::Heartbeat);
    // Set to now, not advanced by one interval, so missed beats are not made up: with an interval
    // of 2500 ms and a call after 7600 ms, one heartbeat goes out and the next is due at 10100 ms.
    last_heartbeat_ = now;
  }
  if (!socket_) return false;

  zmq_pollitem_t item{socket_->handle(), 0, ZMQ_POLLIN, 0};
  auto ready = zmq_helpers::poll({&item, 1}, std::chrono::milliseconds(timeout_ms));
  if (!ready) return std::unexpected(ready.error());
  if (*ready == 0) return false;

  auto frames = zmq_helpers::recv_multipart(*socket_, ZMQ_DONTWAIT);
  if (!frames) return false;
  const auto request = wire::parse_request(*frames);
  if (!request) {
    KORVANE_WARN(kLogWorker, "ignored frame with count {}", frames->size());
    return true;
  }
  const std::string requested = common::utf8_lossy(request->service);
  if (requested != service_) {
    KORVANE_WARN(kLogWorker, "ignored request for service {}", common::debug_quote(requested));
    return true;
  }

  std::string reply;
  try {
    reply = handler_(request->body);
  } catch (const std::exception& e) {
    KORVANE_ERROR(kLogWorker, "service handler for {} failed: {}", service_, e.what());
    // The exception ends here and the worker can go on serving. The request was taken, hence true,
    // but it gets no reply.
    return true;
  } catch (...) {
    KORVANE_ERROR(kLogWorker, "service handler for {} failed", service_);
    return true;
  }
  // The handler may have closed this worker while it ran, so the socket is checked again before
  // use.
  if (!socket_) return true;
  wire::make_reply(*frames, reply);
  (void)send_waiting(*frames);
  return true;
}

void ServiceWorker::close() {
  if (!socket_) return;
  send_command(wire::Command::Disconnect);
  socket_.reset();
}

}  // namespace korvane::service_bus
