/*
 * Connects a PUB socket and sends two-frame messages through it. The socket and its mutex sit
 * together in one heap block, and each operation on the live socket enters through lock_socket, so
 * sends and option changes from several threads take turns. The factory finishes connecting before
 * it builds the block, so a failed connect never yields a Publisher.
 */
#include "message_bus/publisher.hpp"

#include <array>

#include "common/log.hpp"
#include "message_bus/socket_setup.hpp"
#include "transports/endpoints.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::message_bus {

Publisher::Publisher(std::shared_ptr<zmq::context_t> context, std::string endpoint, std::unique_ptr<Locked> locked)
    : context_(std::move(context)), endpoint_(std::move(endpoint)), locked_(std::move(locked)) {}

Publisher& Publisher::operator=(Publisher&& other) noexcept {
  if (this != &other) {
    locked_ = std::move(other.locked_);
    endpoint_ = std::move(other.endpoint_);
    context_ = std::move(other.context_);
  }
  return *this;
}

std::expected<Publisher, errors::BusError> Publisher::with_zmq_hwm(std::shared_ptr<zmq::context_t> context,
                                                                   std::optional<std::string> endpoint,
                                                                   std::int32_t snd_hwm, std::int32_t rcv_hwm) {
  std::string target = endpoint ? std::move(*endpoint)
                                : *transports::pick_endpoint("localhost", kDefaultXsubPort, transports::kMessageXsub, "tcp");
  auto socket = connect_bus_socket(*context, target, {zmq::socket_type::pub, snd_hwm, rcv_hwm, true, true});
  if (!socket) return std::unexpected(socket.error());
  KORVANE_INFO("korvane::message_bus::publisher", "publisher connected to {}", target);
  auto locked = std::make_unique<Locked>();
  locked->socket = std::move(*socket);
  return Publisher(std::move(context), std::move(target), std::move(locked));
}

// The mutex is not recursive: a thread that still holds a guard must not call publish or a setter
// on the same Publisher. The heap block keeps the mutex at a fixed address, so move-constructing
// another Publisher from this one leaves an existing guard valid.
Publisher::SocketGuard Publisher::lock_socket() {
  std::unique_lock lock(locked_->mutex);
  return SocketGuard{std::move(lock), locked_->socket};
}

std::expected<void, errors::BusError> Publisher::publish(std::string_view topic, std::string_view payload) {
  return publish(topic, zmq::message_t(payload.data(), payload.size()));
}

std::expected<void, errors::BusError> Publisher::publish(std::string_view topic, zmq::message_t payload) {
  // Both frames are built before the lock is taken, so copying the topic does not hold up other
  // threads.
  std::array<zmq::message_t, 2> frames{zmq::message_t(topic.data(), topic.size()), std::move(payload)};
  auto guard = lock_socket();
  auto sent = zmq_helpers::publish_or_drop(guard.socket, frames);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

std::expected<void, errors::BusError> Publisher::set_high_water_mark(std::int32_t snd_hwm, std::int32_t rcv_hwm) {
  auto guard = lock_socket();
  // A failure here skips the receive mark; a failure there leaves the new send mark in force.
  if (auto r = set_int_option(guard.socket, ZMQ_SNDHWM, snd_hwm); !r) return r;
  return set_int_option(guard.socket, ZMQ_RCVHWM, rcv_hwm);
}

std::expected<void, errors::BusError> Publisher::set_send_timeout_ms(std::int32_t ms) {
  auto guard = lock_socket();
  return set_int_option(guard.socket, ZMQ_SNDTIMEO, ms);
}

}  // namespace korvane::message_bus
