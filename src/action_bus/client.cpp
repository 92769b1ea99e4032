/*
 * Owns the client's side of the wire format: one DEALER socket carrying messages of four frames,
 * namely action, goal id, kind word and body. with_context_hwm builds, configures and connects the
 * socket, the submit methods write goals and cancels to it, and recv_message reads replies in the
 * same layout. The methods share that one socket and take its mutex through lock_socket before
 * touching it, so a thread waiting in a receive or in wait_message holds up the senders. Failures
 * come back as BusError values.
 */
#include "action_bus/client.hpp"

#include <fmt/format.h>
#include <zmq.h>

#include <algorithm>
#include <array>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "transports/endpoints.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::action_bus {

namespace {

constexpr std::string_view kLogTarget = "korvane::action_bus::client";

// A wait longer than this is taken as no limit: the poll's deadline would
// not fit the monotonic clock anyway.
constexpr std::chrono::milliseconds kForever = std::chrono::hours(24 * 365 * 100);

// The error is fetched straight after the failed call, because ZeroMQ reports it through errno,
// which a later call could overwrite.
std::expected<void, errors::BusError> set_int(zmq::socket_t& socket, int option, int value) {
  if (zmq_setsockopt(socket.handle(), option, &value, sizeof value) != 0) {
    return std::unexpected(errors::BusError::last_zmq());
  }
  return {};
}

// Must run before the socket connects: ZeroMQ applies high-water marks only to connections made
// afterwards. It stops at the first option refused, and the caller then drops the socket.
std::expected<void, errors::BusError> configure(zmq::socket_t& socket, std::int32_t snd_hwm, std::int32_t rcv_hwm) {
  for (const auto& [option, value] : std::array<std::pair<int, int>, 4>{
           {{ZMQ_LINGER, 0}, {ZMQ_SNDHWM, snd_hwm}, {ZMQ_RCVHWM, rcv_hwm}, {ZMQ_IMMEDIATE, 1}}}) {
    if (auto r = set_int(socket, option, value); !r) return r;
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<ActionClient>, errors::BusError> ActionClient::with_context_hwm(
    std::shared_ptr<zmq::context_t> context, std::optional<std::string> endpoint, std::int32_t snd_hwm,
    std::int32_t rcv_hwm) {
  if (!endpoint) {
    endpoint = *transports::pick_endpoint("localhost", kDefaultFrontendPort, transports::kActionFrontend, "tcp");
  }
  zmq::socket_t socket;
  // The C++ socket constructor throws, unlike the C calls used below, so its exception is turned
  // into a BusError here.
  try {
    socket = zmq::socket_t(*context, zmq::socket_type::dealer);
  } catch (const zmq::error_t& e) {
    return std::unexpected(errors::BusError::zmq(e.num()));
  }
  if (auto r = configure(socket, snd_hwm, rcv_hwm); !r) return std::unexpected(r.error());
  if (zmq_connect(socket.handle(), endpoint->c_str()) != 0) return std::unexpected(errors::BusError::last_zmq());
  KORVANE_INFO(kLogTarget, "action client connected to {}", *endpoint);
  return std::make_unique<ActionClient>(std::move(context), std::move(*endpoint), std::move(socket));
}

std::expected<std::unique_lock<std::mutex>, errors::BusError> ActionClient::lock_socket() {
  return std::unique_lock<std::mutex>(mutex_);
}

std::expected<std::string, errors::BusError> ActionClient::submit_goal(
    std::string_view action, std::string_view payload, std::optional<std::string> goal_id,
    std::optional<std::chrono::milliseconds> send_timeout) {
  std::string id = goal_id ? std::move(*goal_id) : common::uuid_v4_simple();
  auto lock = lock_socket();
  if (!lock) return std::unexpected(lock.error());
  if (send_timeout) {
    // A negative time-out counts as 0, which means do not wait. Without this, -1 would become a
    // huge unsigned number in the cast.
    const auto ms = static_cast<std::uint64_t>(std::max(send_timeout->count(), std::int64_t{0}));
    if (auto r = set_int(socket_, ZMQ_SNDTIMEO, zmq_helpers::clamp_option_ms(ms)); !r) return std::unexpected(r.error());
  }
  const std::array<std::string_view, 4> parts{action, id, to_wire(ActionKind::Goal), payload};
  auto sent = zmq_helpers::send_parts(socket_, parts);
  // The option stays on the socket, so it is put back to -1, wait without limit, even after a
  // failed send; later goals and cancels would otherwise inherit this time-out. If both steps
  // fail, the error of the send is the one returned.
  if (send_timeout) {
    if (auto r = set_int(socket_, ZMQ_SNDTIMEO, -1); !r && sent) return std::unexpected(r.error());
  }
  if (!sent) return std::unexpected(sent.error());
  return id;
}

// Success means only that ZeroMQ accepted the message. Whatever the broker answers arrives later
// through recv_message.
std::expected<void, errors::BusError> ActionClient::submit_cancel(std::string_view action, std::string_view goal_id,
                                                                  std::string_view body, int flags) {
  auto lock = lock_socket();
  if (!lock) return std::unexpected(lock.error());
  const std::array<std::string_view, 4> parts{action, goal_id, to_wire(ActionKind::Cancel), body};
  return zmq_helpers::send_parts(socket_, parts, flags);
}

std::expected<bool, errors::BusError> ActionClient::wait_message(int wake,
                                                                std::optional<std::chrono::milliseconds> timeout) {
  auto lock = lock_socket();
  if (!lock) return std::unexpected(lock.error());
  // A null socket makes ZeroMQ poll the plain descriptor instead. The descriptor is not read here,
  // so it stays readable until its owner drains it.
  std::array<zmq_pollitem_t, 2> items{{{socket_.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, wake, ZMQ_POLLIN, 0}}};
  auto ready = zmq_helpers::poll(items, timeout.value_or(std::chrono::milliseconds(-1)));
  if (!ready) return std::unexpected(ready.error());
  // False covers both a wake-up and a time-out, so the caller has to check its own wake source.
  return (items[0].revents & ZMQ_POLLIN) != 0;
}

std::expected<ActionMessage, errors::BusError> ActionClient::recv_message(
    std::optional<std::chrono::nanoseconds> timeout) {
  auto lock = lock_socket();
  if (!lock) return std::unexpected(lock.error());
  if (timeout) {
    // The poll counts whole milliseconds and the cast cuts towards zero: 1.5 ms waits 1 ms, and
    // 0.9 ms only looks once. Negative values become 0, since -1 would mean no limit.
    const auto wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*timeout),
                               std::chrono::milliseconds::zero());
    std::array<zmq_pollitem_t, 1> items{{{socket_.handle(), 0, ZMQ_POLLIN, 0}}};
    auto ready = zmq_helpers::poll(items, wait > kForever ? std::chrono::milliseconds(-1) : wait);
    if (!ready) return std::unexpected(ready.error());
    if (*ready == 0) {
      return std::unexpected(errors::BusError::timeout(
          fmt::format("action client timed out after {}s", common::shortest_seconds(*timeout))));
    }
  }
  // After a successful poll a message is already there and the lock keeps other receivers away.
  // Without a time-out, this call is where the waiting happens.
  auto frames = zmq_helpers::recv_multipart(socket_);
  if (!frames) return std::unexpected(frames.error());
  // The count is checked after the whole message has been read, so a malformed one is used up and
  // the next receive starts on a fresh message.
  if (frames->size() != 4) {
    return std::unexpected(errors::BusError::protocol(fmt::format("expected 4 reply frames, got {}", frames->size())));
  }
  using zmq_helpers::view;
  // Invalid UTF-8 turns into replacement characters, which match no kind word and so end in the
  // protocol error. The body below is kept byte for byte.
  auto kind = action_kind_from_wire(common::utf8_lossy(view((*frames)[2])));
  if (!kind) return std::unexpected(kind.error());
  return ActionMessage{
      .action_name = common::utf8_lossy(view((*frames)[0])),
      .goal_id = common::utf8_lossy(view((*frames)[1])),
      .kind = *kind,
      .body = std::string(view((*frames)[3])),
  };
}

}  // namespace korvane::action_bus

