/*
 * Receives two-frame messages on a SUB socket, filtered by topic prefix. A timed receive first
 * waits in poll_input and then reads; an untimed one goes straight to a blocking read. Both end in
 * the same frame check, and failures come back as BusError values. No lock guards the socket, so a
 * Subscriber must be used by one thread at a time.
 */
#include "message_bus/subscriber.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "message_bus/socket_setup.hpp"
#include "transports/endpoints.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::message_bus {
namespace {

// Polls are made in steps of at most a day, so that a huge time-out still
// waits its full length.
constexpr std::chrono::milliseconds kPollStep = std::chrono::hours(24);

errors::BusError timed_out(std::chrono::nanoseconds timeout) {
  return errors::BusError::timeout(fmt::format("no message within {}s", common::shortest_seconds(timeout)));
}

// Whole milliseconds of the wait, the remainder dropped.
std::int64_t wait_ms(std::chrono::nanoseconds timeout) { return std::max<std::int64_t>(0, timeout.count() / 1'000'000); }

// True when input arrived within `ms`. The library's poll may wake a little
// early, so the wait runs against a deadline of our own.
std::expected<bool, errors::BusError> poll_input(zmq::socket_ref socket, std::int64_t ms) {
  using clock = std::chrono::steady_clock;
  // Fixed once, so early wake-ups and day-long steps count against one total: for 36 hours, the
  // first poll waits up to 24 and the next the remaining 12.
  const auto deadline = common::saturating_add(clock::now(), std::chrono::milliseconds(ms));
  for (;;) {
    // Rounding up avoids a run of zero-length polls near the end: 0.4 ms left becomes a 1 ms poll.
    // A passed deadline is clamped to 0, so a zero wait still polls once and finds input already
    // there.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    zmq_pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    auto ready = zmq_helpers::poll({&item, 1}, std::clamp(left, std::chrono::milliseconds(0), kPollStep));
    if (!ready) return std::unexpected(ready.error());
    if (*ready > 0) return true;
    if (clock::now() >= deadline) return false;
  }
}

}  // namespace

Subscriber::Subscriber(std::shared_ptr<zmq::context_t> context, std::string endpoint, zmq::socket_t socket)
    : context_(std::move(context)), endpoint_(std::move(endpoint)), socket_(std::move(socket)) {}

// The old socket must close before the old context can lose its last reference, since terminating
// a context waits for its open sockets.
Subscriber& Subscriber::operator=(Subscriber&& other) noexcept {
  if (this != &other) {
    socket_ = std::move(other.socket_);
    endpoint_ = std::move(other.endpoint_);
    context_ = std::move(other.context_);
  }
  return *this;
}

std::expected<Subscriber, errors::BusError> Subscriber::with_context_hwm(std::shared_ptr<zmq::context_t> context,
                                                                         std::optional<std::string> endpoint,
                                                                         std::int32_t snd_hwm, std::int32_t rcv_hwm) {
  std::string target = endpoint ? std::move(*endpoint)
                                : *transports::pick_endpoint("localhost", kDefaultXpubPort, transports::kMessageXpub, "tcp");
  auto socket = connect_bus_socket(*context, target, {zmq::socket_type::sub, snd_hwm, rcv_hwm, false});
  if (!socket) return std::unexpected(socket.error());
  KORVANE_INFO("korvane::message_bus::subscriber", "subscriber connected to {}", target);
  return Subscriber(std::move(context), std::move(target), std::move(*socket));
}

// Matches leading bytes: "arm" also admits "army", and an empty prefix admits every message.
// ZeroMQ counts repeated subscriptions, so each needs its own unsubscribe.
std::expected<void, errors::BusError> Subscriber::subscribe(std::string_view prefix) {
  if (zmq_setsockopt(socket_.handle(), ZMQ_SUBSCRIBE, prefix.data(), prefix.size()) != 0) {
    return std::unexpected(errors::BusError::last_zmq());
  }
  return {};
}

std::expected<void, errors::BusError> Subscriber::unsubscribe(std::string_view prefix) {
  if (zmq_setsockopt(socket_.handle(), ZMQ_UNSUBSCRIBE, prefix.data(), prefix.size()) != 0) {
    return std::unexpected(errors::BusError::last_zmq());
  }
  return {};
}

std::expected<Message, errors::BusError> Subscriber::receive(std::optional<std::chrono::nanoseconds> timeout) {
  const std::chrono::nanoseconds shown = timeout.value_or(std::chrono::nanoseconds(0));
  // The receive time-out stays on the socket between calls, so both branches set it; otherwise an
  // untimed call would inherit the last limit. A wait of 1.9 ms becomes 1 ms and a negative one 0,
  // though the error text is given the original value.
  if (timeout) {
    const std::int64_t ms = wait_ms(*timeout);
    if (auto r = set_int_option(socket_, ZMQ_RCVTIMEO, zmq_helpers::clamp_option_ms(static_cast<std::uint64_t>(ms)));
        !r) {
      return std::unexpected(r.error());
    }
    auto ready = poll_input(socket_, ms);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out(shown));
  } else if (auto r = set_int_option(socket_, ZMQ_RCVTIMEO, -1); !r) {
    return std::unexpected(r.error());
  }

  auto frames = zmq_helpers::recv_multipart(socket_);
  if (!frames) {
    // A read that hits the socket's own time-out after a successful poll gives the caller the same
    // Timeout error as a poll that found nothing.
    if (frames.error().zmq_errno() == EAGAIN) return std::unexpected(timed_out(shown));
    return std::unexpected(frames.error());
  }
  if (frames->size() < 2) {
    return std::unexpected(
        errors::BusError::protocol(fmt::format("expected multipart [topic][payload], got {} frames", frames->size())));
  }
  // Frames past the second are ignored; the payload is copied byte for byte, while the topic
  // passes through utf8_lossy.
  return Message{common::utf8_lossy(zmq_helpers::view((*frames)[0])), std::string(zmq_helpers::view((*frames)[1]))};
}

}  // namespace korvane::message_bus
