/*
 * Sends a request over a REQ socket and waits for the one reply that matches it, within an
 * optional time-out and under an optional keep_waiting callback. A call takes the socket mutex,
 * sends, polls, then reads and checks the reply; its deadline is fixed once at the start, so each
 * stage gets only what the earlier ones left. A REQ socket must alternate send and receive, so a
 * request given up after its send leads to a new socket, built from the endpoint, context and
 * marks kept in the state. The stepwise methods take no lock and need a caller that has the client
 * to itself.
 */
#include "service_bus/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "transports/endpoints.hpp"
#include "zmq_helpers/context.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::service_bus {
namespace {

using errors::BusError;

constexpr std::string_view kLogClient = "korvane::service_bus::client";
constexpr std::uint16_t kDefaultFrontendPort = 15662;

// The least marks of the REQ socket. A REQ socket holds one request or one
// reply at a time, so its marks bound nothing; but a pipe's reader tells its
// writer that it has room again every half mark, and with the marks of a
// few messages that is a command, and a thread woken for it, on every call.
constexpr int kReqSocketHwm = 1000;

std::expected<void, BusError> set_int(zmq::socket_t& socket, int option, int value) {
  if (zmq_setsockopt(socket.handle(), option, &value, sizeof value) != 0) return std::unexpected(BusError::last_zmq());
  return {};
}

// The whole milliseconds left until `deadline`, rounded up; 0 once it has passed.
std::uint64_t ms_left(ServiceClient::Clock::time_point deadline) {
  // Rounding up matters to the waiting loops: with 300 microseconds left the result is 1, while
  // truncation would give 0 and turn the last wait into a busy loop until the deadline.
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

// zmq_connect only starts the connection, so success here does not mean that the broker is
// reachable; an absent broker shows up later, as a send that finds no room.
std::expected<zmq::socket_t, BusError> ServiceClient::connect_socket(zmq::context_t& context,
                                                                     const std::string& endpoint,
                                                                     std::int32_t snd_hwm, std::int32_t rcv_hwm) {
  zmq::socket_t socket;
  try {
    socket = zmq::socket_t(context, zmq::socket_type::req);
  } catch (const zmq::error_t& e) {
    return std::unexpected(BusError::zmq(e.num()));
  }
  // The error comes in as an argument, so it is built from errno before the calls in here can
  // overwrite it.
  auto fail = [&](BusError error) -> std::expected<zmq::socket_t, BusError> {
    const int zero = 0;
    zmq_setsockopt(socket.handle(), ZMQ_LINGER, &zero, sizeof zero);
    socket.close();
    return std::unexpected(std::move(error));
  };
  // Set before zmq_connect, because the marks and ZMQ_IMMEDIATE take effect only for connections
  // made afterwards. The marks have a floor: 10 becomes 1000, 5000 stays. ZMQ_IMMEDIATE keeps a
  // request from being queued on a connection that is not up yet, so the send waits or fails with
  // EAGAIN instead.
  for (auto [option, value] : std::array<std::pair<int, int>, 4>{{{ZMQ_LINGER, 0},
                                                                   {ZMQ_SNDHWM, std::max(snd_hwm, kReqSocketHwm)},
                                                                   {ZMQ_RCVHWM, std::max(rcv_hwm, kReqSocketHwm)},
                                                                   {ZMQ_IMMEDIATE, 1}}}) {
    if (auto r = set_int(socket, option, value); !r) return fail(r.error());
  }
  if (zmq_connect(socket.handle(), endpoint.c_str()) != 0) return fail(BusError::last_zmq());
  return socket;
}

std::expected<ServiceClient, BusError> ServiceClient::with_context_hwm(std::shared_ptr<zmq::context_t> context,
                                                                      std::optional<std::string> endpoint,
                                                                      std::int32_t snd_hwm, std::int32_t rcv_hwm) {
  if (!endpoint) {
    // Picked once and then stored, so a rebuilt socket goes back to the same endpoint without
    // picking again.
    auto picked = transports::pick_endpoint("localhost", kDefaultFrontendPort, transports::kServiceFrontend, "tcp");
    if (!picked) return std::unexpected(BusError::protocol(picked.error()));
    endpoint = std::move(*picked);
  }
  auto socket = connect_socket(*context, *endpoint, snd_hwm, rcv_hwm);
  if (!socket) return std::unexpected(zmq_helpers::with_limit_named(socket.error(), *context));
  KORVANE_INFO(kLogClient, "service client connected to {}", *endpoint);
  auto state = std::make_unique<State>();
  state->endpoint = std::move(*endpoint);
  // State declares the context before the socket, so the socket is destroyed first; terminating a
  // context waits until its sockets are closed.
  state->context = std::move(context);
  // The marks are kept as asked for; connect_socket applies its floor again at each rebuild.
  state->hwm = HighWaterMark{snd_hwm, rcv_hwm};
  state->socket = std::move(*socket);
  return ServiceClient(std::move(state));
}

// The new socket is connected before the old one is given up, so on failure the state still holds
// the old socket. A successful swap also changes what fd() returns, so an event loop must fetch it
// again.
std::expected<void, BusError> ServiceClient::reset_socket_locked() {
  HighWaterMark hwm;
  {
    std::lock_guard lock(state_->hwm_mu);
    hwm = state_->hwm;
  }
  const int zero = 0;
  zmq_setsockopt(state_->socket.handle(), ZMQ_LINGER, &zero, sizeof zero);
  auto fresh = connect_socket(*state_->context, state_->endpoint, hwm.snd, hwm.rcv);
  if (!fresh) return std::unexpected(zmq_helpers::with_limit_named(fresh.error(), *state_->context));
  state_->socket = std::move(*fresh);
  return {};
}

// Only absence counts: a given id is used as it stands, even an empty one.
std::string ServiceClient::request_id_or_new(std::optional<std::string> request_id) {
  return request_id ? std::move(*request_id) : common::uuid_v4_simple();
}

// The message names the time-out the caller asked for, not the time that really passed.
BusError ServiceClient::timed_out(std::string_view service, std::chrono::nanoseconds timeout) {
  return BusError::timeout(fmt::format("service '{}' timed out after {}s", service, common::shortest_seconds(timeout)));
}

std::expected<std::string, BusError> ServiceClient::call(std::string_view service, std::string_view payload,
                                                         std::optional<std::string> request_id,
                                                         std::optional<std::chrono::nanoseconds> timeout,
                                                         const std::function<bool()>& keep_waiting) {
  const std::string id = request_id_or_new(std::move(request_id));
  std::optional<Clock::time_point> deadline;
  if (timeout) {
    // A negative time-out counts as zero, and the saturating addition keeps a huge one from
    // wrapping round into the past. Even with a zero time-out a free mutex is still taken, since
    // try_lock_until tries once before it looks at the deadline.
    deadline = common::saturating_add(
        Clock::now(), std::chrono::duration_cast<Clock::duration>(std::max(*timeout, std::chrono::nanoseconds{})));
  }
  std::unique_lock lock(state_->socket_mu, std::defer_lock);
  if (!keep_waiting && !deadline) {
    lock.lock();
  } else if (!keep_waiting) {
    if (!lock.try_lock_until(*deadline)) return std::unexpected(timed_out(service, *timeout));
  } else {
    // Nothing has been sent yet, so both exits leave the socket as it is. The deadline is tested
    // before keep_waiting, so a call that meets both ends as timed out, not cancelled.
    while (!lock.try_lock_until(slice_end(deadline))) {
      if (deadline && Clock::now() >= *deadline) return std::unexpected(timed_out(service, *timeout));
      if (!keep_waiting()) return std::unexpected(BusError::cancelled(std::string(service)));
    }
  }
  // The lock lives until this returns, so no other call can use the socket between the request and
  // its reply.
  return call_locked(service, payload, id, timeout, deadline, keep_waiting);
}

// The end of the next slice of a watched wait: kWaitSlice on, or the
// deadline when that comes first.
ServiceClient::Clock::time_point ServiceClient::slice_end(std::optional<Clock::time_point> deadline) {
  // With a time-out of 120 ms and kWaitSlice at 50 ms, the waits last about 50, 50 and 20 ms.
  const auto end = Clock::now() + kWaitSlice;
  return deadline ? std::min(end, *deadline) : end;
}

std::expected<std::string, BusError> ServiceClient::call_locked(std::string_view service, std::string_view payload,
                                                                const std::string& request_id,
                                                                std::optional<std::chrono::nanoseconds> timeout,
                                                                std::optional<Clock::time_point> deadline,
                                                                const std::function<bool()>& keep_waiting) {
  zmq::socket_t& socket = state_->socket;
  // An earlier call's bound stays on the socket unless replaced. A send
  // that times out has sent nothing, so a watched one is simply tried again.
  const bool watched = static_cast<bool>(keep_waiting);
  for (;;) {
    // A watched send is bounded by one slice, an unwatched one by all the time left, and one with
    // neither waits without limit (-1). The value is worked out again on each pass because the
    // time left shrinks.
    const int send_timeout = watched    ? zmq_helpers::clamp_option_ms(ms_left(slice_end(deadline)))
                             : deadline ? zmq_helpers::clamp_option_ms(ms_left(*deadline))
                                        : -1;
    if (auto r = set_int(socket, ZMQ_SNDTIMEO, send_timeout); !r) return std::unexpected(r.error());
    auto sent = send_request(service, request_id, payload);
    if (sent) break;
    // Only EAGAIN means that the request may be tried again; other errors end the call at once.
    const bool no_room = sent.error().source() == EAGAIN;
    if (!no_room) return std::unexpected(sent.error());
    // Within a bound, a socket with no connection yet is a time-out like any
    // other; a watched send only tries again until its deadline.
    if (deadline && (!watched || Clock::now() >= *deadline)) return std::unexpected(timed_out(service, *timeout));
    if (!watched) return std::unexpected(sent.error());
    if (!keep_waiting()) return std::unexpected(BusError::cancelled(std::string(service)));
  }

  zmq_pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
  if (watched) {
    for (;;) {
      const auto slice = static_cast<std::int64_t>(ms_left(slice_end(deadline)));
      auto ready = zmq_helpers::poll({&item, 1}, std::chrono::milliseconds(slice));
      if (!ready) return std::unexpected(ready.error());
      // Readiness is tested before the deadline and keep_waiting, so a reply that arrives in the
      // last slice is still read.
      if (*ready != 0) break;
      // From here on the request is out, so giving up goes through abandon; without a new socket
      // the next send would fail, as the REQ socket would still be waiting for this reply.
      if (deadline && Clock::now() >= *deadline) return std::unexpected(abandon(timed_out(service, *timeout)));
      if (!keep_waiting()) return std::unexpected(abandon(BusError::cancelled(std::string(service))));
    }
  } else if (deadline) {
    // The cap keeps the cast to a signed count from turning negative.
    const auto poll_ms = std::min<std::uint64_t>(ms_left(*deadline), std::numeric_limits<std::int64_t>::max());
    auto ready = zmq_helpers::poll({&item, 1}, std::chrono::milliseconds(static_cast<std::int64_t>(poll_ms)));
    if (!ready) return std::unexpected(ready.error());
    if (*ready == 0) return std::unexpected(abandon(timed_out(service, *timeout)));
  }
  // With neither a deadline nor keep_waiting there was no poll, and the receive itself blocks
  // until the reply comes.
  return receive_reply(service, request_id);
}

std::expected<void, BusError> ServiceClient::send_request(std::string_view service, std::string_view request_id,
                                                          std::string_view payload, int flags) {
  // The REQ socket adds the empty delimiter frame itself and strips it from the reply, so both
  // sides of the exchange count three frames here.
  const std::array<std::string_view, 3> request{service, request_id, payload};
  return zmq_helpers::send_parts(state_->socket, request, flags);
}

// Once a request is out the REQ socket waits for its reply: every way out
// that does not read a complete, well-formed reply rebuilds it.
std::expected<std::string, BusError> ServiceClient::receive_reply(std::string_view service,
                                                                  std::string_view request_id, int flags) {
  auto reply = zmq_helpers::recv_multipart(state_->socket, flags);
  if (!reply) return std::unexpected(abandon(reply.error()));
  if (reply->size() != 3) {
    return std::unexpected(abandon(BusError::protocol(fmt::format("expected 3 reply frames, got {}", reply->size()))));
  }
  const std::string got_service = common::utf8_lossy(zmq_helpers::view((*reply)[0]));
  const std::string got_id = common::utf8_lossy(zmq_helpers::view((*reply)[1]));
  if (got_service != service) {
    return std::unexpected(
        abandon(BusError::protocol(fmt::format("service name mismatch: {}", common::debug_quote(got_service)))));
  }
  if (got_id != request_id) {
    return std::unexpected(
        abandon(BusError::protocol(fmt::format("request id mismatch: {}", common::debug_quote(got_id)))));
  }
  const std::string_view body = zmq_helpers::view((*reply)[2]);
  // An error body is still a complete reply, so the socket is ready for the next request and is
  // not rebuilt.
  if (auto error = errors::parse_error_body(body)) return std::unexpected(std::move(*error));
  // Copied, because the view points into the reply's frames, which end with this method.
  return std::string(body);
}

// A failed rebuild is silent: the next call reports the socket's state.
BusError ServiceClient::abandon(BusError error) {
  (void)reset_socket_locked();
  return error;
}

// Reading ZMQ_EVENTS also makes the library process its pending commands, which is why the state
// has to be read here and cannot be inferred from the descriptor alone.
std::expected<int, BusError> ServiceClient::events() {
  int events = 0;
  std::size_t size = sizeof events;
  if (zmq_getsockopt(state_->socket.handle(), ZMQ_EVENTS, &events, &size) != 0) {
    return std::unexpected(BusError::last_zmq());
  }
  return events;
}

// A failed query leaves the initial -1 as the result.
int ServiceClient::fd() {
  int fd = -1;
  std::size_t size = sizeof fd;
  zmq_getsockopt(state_->socket.handle(), ZMQ_FD, &fd, &size);
  return fd;
}

}  // namespace korvane::service_bus
