#include "runtime/registrations.hpp"

#include <zmq.h>

#include <array>
#include <cctype>

#include "common/uuid.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::runtime {
namespace {

using errors::BusError;

std::string default_identity() { return "worker-" + common::uuid_v4_simple().substr(0, 8); }

// A DEALER socket set up as a worker: linger 0, marks, immediate, identity,
// connected.
std::expected<zmq::socket_t, BusError> worker_socket(zmq::context_t& context, const std::string& endpoint,
                                                     const std::string* identity, HighWaterMark hwm) {
  try {
    zmq::socket_t socket(context, zmq::socket_type::dealer);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::sndhwm, hwm.snd);
    socket.set(zmq::sockopt::rcvhwm, hwm.rcv);
    socket.set(zmq::sockopt::immediate, 1);
    if (identity) socket.set(zmq::sockopt::routing_id, zmq::buffer(*identity));
    socket.connect(endpoint);
    return socket;
  } catch (const zmq::error_t& e) {
    return std::unexpected(BusError::zmq(e.num()));
  }
}

struct WorkerParts {
  std::string identity;
  zmq::socket_t socket;
  Instant announced;
};

std::expected<WorkerParts, BusError> connect_and_announce(zmq::context_t& context, const std::string& name,
                                                          const std::string& endpoint,
                                                          std::optional<std::string> identity, HighWaterMark hwm) {
  std::string chosen = identity ? std::move(*identity) : default_identity();
  auto socket = worker_socket(context, endpoint, &chosen, hwm);
  if (!socket) return std::unexpected(socket.error());
  const std::array<std::string_view, 2> ready{"READY", name};
  if (auto sent = send_bounded(*socket, ready, kReadySendBound); !sent) return std::unexpected(sent.error());
  return WorkerParts{std::move(chosen), std::move(*socket), std::chrono::steady_clock::now()};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::expected<void, BusError> send_bounded(zmq::socket_ref socket, std::span<const std::string_view> parts,
                                           std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto sent = zmq_helpers::send_parts(socket, parts, ZMQ_DONTWAIT);
    if (sent || sent.error().zmq_errno() != EAGAIN) return sent;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return sent;
    zmq_pollitem_t item{socket.handle(), 0, ZMQ_POLLOUT, 0};
    auto ready = zmq_helpers::poll(std::span(&item, 1), left);
    if (!ready) return std::unexpected(ready.error());
  }
}

std::expected<ServiceRegistration, BusError> ServiceRegistration::create(
    std::uint64_t id, zmq::context_t& context, std::string name, ServiceHandler handler, CallbackGroup group,
    const std::string& endpoint, std::optional<std::string> identity, std::uint64_t heartbeat_ms,
    HighWaterMark hwm) {
  auto parts = connect_and_announce(context, name, endpoint, std::move(identity), hwm);
  if (!parts) return std::unexpected(parts.error());
  return ServiceRegistration{std::move(name),   std::move(parts->identity),
                             std::chrono::milliseconds(heartbeat_ms), parts->announced,
                             std::move(parts->socket), std::move(group), std::move(handler), id};
}

std::expected<ActionRegistration, BusError> ActionRegistration::create_live(
    std::uint64_t id, zmq::context_t& context, std::string name, LiveActionHandler handler, CallbackGroup group,
    const std::string& endpoint, std::optional<std::string> identity, std::uint64_t heartbeat_ms,
    HighWaterMark hwm) {
  auto parts = connect_and_announce(context, name, endpoint, std::move(identity), hwm);
  if (!parts) return std::unexpected(parts.error());
  return ActionRegistration{std::move(name),
                            std::move(parts->identity),
                            std::chrono::milliseconds(heartbeat_ms),
                            parts->announced,
                            std::move(parts->socket),
                            std::move(group),
                            std::move(handler),
                            id,
                            std::make_shared<CancelFlags>()};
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
  auto socket = worker_socket(context, endpoint, nullptr, hwm);
  if (!socket) return std::unexpected(socket.error());
  return ActionClientRegistration{endpoint, std::move(*socket)};
}

zmq::socket_ref socket_of(Registration& registration) {
  return std::visit([](auto& r) -> zmq::socket_ref { return r.socket; }, registration);
}

LiveActionHandler wrap_batch_action_handler(BatchActionHandler handler) {
  return make_live_action_handler([handler = std::move(handler)](std::string_view goal,
                                                                  const ActionGoalContext& context) {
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
