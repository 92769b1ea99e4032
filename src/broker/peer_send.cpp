/*
 * Sends multipart messages to single peers of a ROUTER socket without blocking, and keeps what a
 * slow reader cannot take yet. PeerOutbox::send tries the socket first; once a reader's pipe is
 * full, its messages queue in waiting_, and flush retries them in order when their time comes.
 * next_retry tells the caller when that is. The Gone and Full outcomes rely on
 * apply_router_delivery having been called on the socket. No lock guards the queues or the set of
 * warned readers, so one thread at a time may use an outbox.
 */
#include "broker/peer_send.hpp"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <optional>

#include "common/log.hpp"
#include "common/text.hpp"

namespace korvane::broker {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "korvane::broker";
// A full pipe is tried again after 1 ms, then after twice as long each time
// it is still full, up to this.
constexpr std::chrono::milliseconds kMaxBackoff{100};
// More warned readers than this and the set starts again, so a flood of
// identities cannot grow it.
constexpr std::size_t kMaxWarned = 4096;

std::size_t size_of(const zmq_helpers::Frames& frames) {
  std::size_t bytes = 0;
  for (const zmq::message_t& frame : frames) bytes += frame.size();
  return bytes;
}

// Sends without waiting; a failure other than Gone or Full comes back as
// its error.
std::expected<SendOutcome, errors::BusError> try_send(zmq::socket_ref socket, zmq_helpers::Frames& frames) {
  auto sent = zmq_helpers::send_multipart(socket, frames, ZMQ_DONTWAIT);
  if (sent) return SendOutcome::Sent;
  const int e = sent.error().zmq_errno();
  // ZeroMQ reports an unknown or departed identity this way only with the mandatory option set.
  if (e == EHOSTUNREACH) return SendOutcome::Gone;
  if (e == EAGAIN) return SendOutcome::Full;
  return std::unexpected(sent.error());
}

}  // namespace

errors::Result<void> apply_router_delivery(zmq::socket_ref socket) {
  const int mandatory = 1;
  // Without this option a ROUTER silently discards messages it cannot route or whose pipe is full,
  // and the send looks like a success.
  if (zmq_setsockopt(socket.handle(), ZMQ_ROUTER_MANDATORY, &mandatory, sizeof mandatory) != 0) {
    return std::unexpected(errors::Error::from_zmq(zmq_errno()).context("set router mandatory"));
  }
  return {};
}

// The plain form without an outbox: Full goes back to the caller, who decides what becomes of the
// message.
errors::Result<SendOutcome> send_to_peer(zmq::socket_ref socket, zmq_helpers::Frames& frames, const char* context) {
  auto sent = try_send(socket, frames);
  if (!sent) return std::unexpected(errors::Error::from(sent.error()).context(context));
  return *sent;
}

// Three kinds of result: an error ends the caller's loop, an empty optional means this one message
// failed and is to be dropped, and a value is the outcome of the send.
errors::Result<std::optional<SendOutcome>> PeerOutbox::attempt(zmq_helpers::Frames& frames, std::string_view reader,
                                                               std::string_view kind, const char* context) {
  auto sent = try_send(socket_, frames);
  if (sent) return std::optional<SendOutcome>(*sent);
  // ETERM ends the loop under either policy: the context is shutting down, so no later send on
  // this socket could succeed.
  if (on_failure_ == SendFailure::EndsLoop || sent.error().zmq_errno() == ETERM) {
    return std::unexpected(errors::Error::from(sent.error()).context(context));
  }
  // Counts failures that are not logged too, so the next warning shows the full total.
  ++failed_sends_;
  if (first_warning(reader)) {
    KORVANE_WARN(kLogTarget, "{}: sending to peer {} failed ({}): dropping this {} and going on ({} failed so far)",
                 bus_, common::debug_quote(common::utf8_lossy(reader)), sent.error().to_string(), kind,
                 failed_sends_);
  }
  return std::optional<SendOutcome>();
}

errors::Result<PeerOutbox::Delivery> PeerOutbox::send(zmq_helpers::Frames frames, std::string_view kind,
                                                      const char* context) {
  // A copy: a send empties the frames.
  const std::string reader(zmq_helpers::view(frames.front()));
  // A reader with an entry here is not sent to directly; the new message goes behind the waiting
  // ones, which keeps its messages in order.
  auto waiting = waiting_.find(reader);
  if (waiting == waiting_.end()) {
    auto sent = attempt(frames, reader, kind, context);
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (!*sent) return Delivery::Dropped;
    if (**sent == SendOutcome::Sent) {
      // A delivered message lifts the mute, so a later stall of this reader is warned about again.
      if (!warned_.empty()) warned_.erase(reader);
      return Delivery::Sent;
    }
    if (**sent == SendOutcome::Gone) return Delivery::Gone;
    // Only Full gets here. The same frames are queued below, which relies on a refused send
    // leaving them whole.
    waiting = waiting_.emplace(reader, Waiting{}).first;
    waiting->second.retry_at = Clock::now() + waiting->second.backoff;
  }
  Waiting& w = waiting->second;
  const std::size_t bytes = size_of(frames);
  // Over either limit the new message is dropped and the older ones stay, so what the reader gets
  // later is still in order.
  if (w.messages.size() >= kMaxMessages || w.bytes + bytes > kMaxBytes) {
    warn_once(reader, kind);
    return Delivery::Dropped;
  }
  w.bytes += bytes;
  w.messages.push_back(std::move(frames));
  return Delivery::Queued;
}

// True means nothing is left to wait for and the entry can go; false means the pipe is full again
// and the front message stays in place.
errors::Result<bool> PeerOutbox::drain(std::string_view reader, Waiting& waiting, const char* context) {
  while (!waiting.messages.empty()) {
    zmq_helpers::Frames& front = waiting.messages.front();
    // Measured before the send, which leaves the frames empty.
    const std::size_t bytes = size_of(front);
    auto sent = attempt(front, reader, "waiting message", context);
    if (!sent) return std::unexpected(std::move(sent.error()));
    // An empty optional compares unequal to both outcomes, so a message whose send failed is taken
    // off the queue like a sent one.
    if (*sent == SendOutcome::Full) return false;
    // Sent, dropped, or the reader is gone (and with it the rest of its
    // output).
    if (*sent == SendOutcome::Gone) {
      waiting.messages.clear();
      break;
    }
    waiting.bytes -= bytes;
    waiting.messages.pop_front();
  }
  return true;
}

// An error leaves the walk at once; readers not yet reached keep their queues and retry times.
errors::Result<void> PeerOutbox::flush(Clock::time_point now, const char* context) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    Waiting& w = it->second;
    if (now < w.retry_at) {
      ++it;
      continue;
    }
    const std::size_t before = w.messages.size();
    auto drained = drain(it->first, w, context);
    if (!drained) return std::unexpected(std::move(drained.error()));
    if (*drained) {
      // Must come before the erase below, which destroys the key that it->first refers to.
      if (!warned_.empty()) warned_.erase(it->first);
      it = waiting_.erase(it);
      continue;
    }
    // A reader that took something is tried again soon; one that took
    // nothing less and less often.
    w.backoff = w.messages.size() < before ? std::chrono::milliseconds(1) : std::min(w.backoff * 2, kMaxBackoff);
    w.retry_at = now + w.backoff;
    ++it;
  }
  return {};
}

// Gives the largest time point when no reader waits, meaning that no flush is due.
Clock::time_point PeerOutbox::next_retry() const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [reader, w] : waiting_) next = std::min(next, w.retry_at);
  return next;
}

// True on the first call for a reader. Failed sends and full outboxes share this set, so a reader
// warned about for one is silent for the other until its entry is removed.
bool PeerOutbox::first_warning(std::string_view reader) {
  if (warned_.size() >= kMaxWarned) warned_.clear();
  return warned_.emplace(reader).second;
}

void PeerOutbox::warn_once(std::string_view reader, std::string_view kind) {
  if (!first_warning(reader)) return;
  KORVANE_WARN(kLogTarget,
               "{}: peer {} does not read (its pipe and outbox are full): dropping this {} and what follows for it "
               "until it reads again",
               bus_, common::debug_quote(common::utf8_lossy(reader)), kind);
}

}  // namespace korvane::broker
