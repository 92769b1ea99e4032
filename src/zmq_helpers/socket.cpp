#include "zmq_helpers/socket.hpp"

#include <cerrno>
#include <climits>

#include "common/time.hpp"

namespace korvane::zmq_helpers {

std::expected<int, errors::BusError> poll(std::span<zmq_pollitem_t> items, std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const bool forever = timeout.count() < 0;
  // Saturating: a time-out near the clock's limit would otherwise wrap into a
  // deadline in the past and end the wait at once.
  const auto deadline = forever ? clock::time_point::max() : common::saturating_add(clock::now(), timeout);
  for (;;) {
    long wait = -1;
    if (!forever) {
      // Rounded up: rounded down, the last millisecond of every wait would
      // be polled without waiting, again and again, until the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      wait = left < 0 ? 0 : left;
    }
    const int rc = zmq_poll(items.data(), static_cast<int>(items.size()), wait);
    // zmq_poll measures its wait with a coarse clock of its own and can give
    // up a fraction of a millisecond early: a time-out is only reported once
    // the deadline has passed on this clock too.
    if (rc > 0) return rc;
    if (rc == 0) {
      if (forever || clock::now() >= deadline) return 0;
      continue;
    }
    if (zmq_errno() != EINTR) return std::unexpected(errors::BusError::last_zmq());
  }
}

std::expected<Frames, errors::BusError> recv_multipart(zmq::socket_ref socket, int flags) {
  Frames frames;
  for (;;) {
    zmq::message_t frame;
    int rc;
    do {
      rc = zmq_msg_recv(frame.handle(), socket.handle(), flags);
    } while (rc < 0 && zmq_errno() == EINTR);
    if (rc < 0) return std::unexpected(errors::BusError::last_zmq());
    const bool more = frame.more();
    frames.push_back(std::move(frame));
    if (!more) return frames;
  }
}

namespace {

std::expected<void, errors::BusError> send_frame(zmq::socket_ref socket, zmq::message_t& frame, int flags) {
  int rc;
  do {
    rc = zmq_msg_send(frame.handle(), socket.handle(), flags);
  } while (rc < 0 && zmq_errno() == EINTR);
  if (rc < 0) return std::unexpected(errors::BusError::last_zmq());
  return {};
}

}  // namespace

std::expected<void, errors::BusError> send_multipart(zmq::socket_ref socket, Frames& frames, int flags) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const int more = i + 1 < frames.size() ? ZMQ_SNDMORE : 0;
    if (auto r = send_frame(socket, frames[i], flags | more); !r) return r;
  }
  return {};
}

std::expected<void, errors::BusError> send_parts(zmq::socket_ref socket, std::span<const std::string_view> parts,
                                                 int flags) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    zmq::message_t frame(parts[i].data(), parts[i].size());
    const int more = i + 1 < parts.size() ? ZMQ_SNDMORE : 0;
    if (auto r = send_frame(socket, frame, flags | more); !r) return r;
  }
  return {};
}

void refresh_pipes(zmq::socket_ref socket) {
  int events = 0;
  std::size_t size = sizeof events;
  (void)zmq_getsockopt(socket.handle(), ZMQ_EVENTS, &events, &size);
}

std::expected<bool, errors::BusError> publish_or_drop(zmq::socket_ref socket, std::span<zmq::message_t> frames) {
  if (frames.empty()) return true;
  const int first_flags = ZMQ_DONTWAIT | (frames.size() > 1 ? ZMQ_SNDMORE : 0);
  auto first = send_frame(socket, frames[0], first_flags);
  if (!first && first.error().zmq_errno() == EAGAIN) {
    refresh_pipes(socket);
    first = send_frame(socket, frames[0], first_flags);
    if (!first && first.error().zmq_errno() == EAGAIN) return false;
  }
  if (!first) return std::unexpected(first.error());
  // The first frame found room in every pipe it went to, and the pipes count
  // whole messages: the rest of this one fits as well.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const int more = i + 1 < frames.size() ? ZMQ_SNDMORE : 0;
    if (auto r = send_frame(socket, frames[i], ZMQ_DONTWAIT | more); !r) return std::unexpected(r.error());
  }
  return true;
}

int clamp_option_ms(std::uint64_t ms) { return ms > INT_MAX ? INT_MAX : static_cast<int>(ms); }

}  // namespace korvane::zmq_helpers
