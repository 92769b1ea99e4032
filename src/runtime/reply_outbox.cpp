/*
 * Moves replies from the queue to their workers' sockets without blocking, and keeps those a
 * socket refuses for a later flush. One flush retries the held replies, then drains the queue,
 * then drops held replies that waited too long without a broker. The set of full sockets is
 * rebuilt by each flush and read afterwards by the round, while the routing table lasts until the
 * registration list's generation changes. Nothing here locks, so one thread must make all the
 * calls.
 */
#include "runtime/reply_outbox.hpp"

#include <zmq.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "common/log.hpp"
#include "common/time.hpp"
#include "runtime/executor_limits.hpp"
#include "service_bus/wire.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::runtime {
namespace {

constexpr std::string_view kLogReplyOutbox = "korvane::runtime::dispatch";

// The service name is not passed on here, as it serves only the log; an action's name does go out,
// as the second of five parts.
std::expected<void, errors::BusError> send_now(zmq::socket_ref socket, const ReplyMessage& reply) {
  if (const auto* s = std::get_if<ServiceReply>(&reply)) {
    const auto parts = service_bus::wire::reply_parts(zmq_helpers::view(s->client_identity),
                                                      zmq_helpers::view(s->service_frame),
                                                      zmq_helpers::view(s->request_id), s->body);
    return zmq_helpers::send_parts(socket, parts, ZMQ_DONTWAIT);
  }
  const auto& a = std::get<ActionReply>(reply);
  const std::array<std::string_view, 5> parts{a.client_identity, a.action, a.goal_id, a.phase, a.body};
  return zmq_helpers::send_parts(socket, parts, ZMQ_DONTWAIT);
}

void log_failed(const ReplyMessage& reply, const errors::BusError& error) {
  if (const auto* s = std::get_if<ServiceReply>(&reply)) {
    KORVANE_WARN(kLogReplyOutbox, "reply send failed for service {}: {}", s->service, error.to_string());
  } else {
    const auto& a = std::get<ActionReply>(reply);
    KORVANE_WARN(kLogReplyOutbox, "{} send failed for action {}: {}", a.phase, a.action, error.to_string());
  }
}

}  // namespace

// The returned pointers reach into the registration list, so they hold only until it changes. An
// empty route means that the worker is gone.
ReplyOutbox::Route ReplyOutbox::route_of(Registrations& registrations, const ReplyMessage& reply) {
  // The initial all-ones value differs from a new list's generation 0, so the first call builds
  // the table.
  if (routes_of_ != registrations.generation()) {
    routes_of_ = registrations.generation();
    workers_.clear();
    for (std::size_t i = 0; i < registrations.size(); ++i) {
      if (worker_socket_of(registrations[i])) workers_.emplace(watch_key_of(registrations[i]), i);
    }
  }
  const auto* service = std::get_if<ServiceReply>(&reply);
  const auto it = workers_.find(service ? service->worker : std::get<ActionReply>(reply).worker);
  if (it == workers_.end()) return {};
  Registration& registration = registrations[it->second];
  if (auto* s = std::get_if<ServiceRegistration>(&registration)) return {s, &s->name};
  // Cannot throw: only service and action workers enter the table, and services have returned
  // above.
  auto& a = std::get<ActionRegistration>(registration);
  return {&a, &a.name};
}

void ReplyOutbox::flush(Registrations& registrations, ReplyReceiver& queued, Instant now, SocketWatch& watch) {
  full_.clear();
  // Survivors keep their order and their first refusal time.
  std::erase_if(held_, [&](const Held& held) {
    return try_send(registrations, held.reply, watch) != Outcome::Refused;
  });
  while (auto next = queued.try_recv()) {
    // A refused reply is still whole, since try_send only reads it, so it can be moved into the
    // held list.
    if (try_send(registrations, *next, watch) == Outcome::Refused) held_.push_back(Held{std::move(*next), now});
  }
  if (!held_.empty()) drop_stale(registrations, now);
}

// With replies A1, B1, A2 and socket A full, A1 is refused and marks A, B1 still goes out, and A2
// is refused without touching the socket.
ReplyOutbox::Outcome ReplyOutbox::try_send(Registrations& registrations, const ReplyMessage& reply,
                                           SocketWatch& watch) {
  const Route route = route_of(registrations, reply);
  if (!route.worker) return Outcome::Done;  // the server was removed meanwhile
  const std::uint64_t key = route.worker->watch_key;
  // Behind a reply already refused on this socket: order within a socket holds.
  if (std::find(full_.begin(), full_.end(), key) != full_.end()) return Outcome::Refused;
  auto sent = send_now(route.worker->socket, reply);
  watch.used(key);
  if (sent) return Outcome::Done;
  if (sent.error().zmq_errno() == EAGAIN) {
    full_.push_back(key);
    return Outcome::Refused;
  }
  // Any error but EAGAIN ends the reply: it is logged and not tried again.
  log_failed(reply, sent.error());
  return Outcome::Done;
}

void ReplyOutbox::drop_stale(Registrations& registrations, Instant now) {
  // One line per worker and flush, however many of its replies go.
  std::vector<const std::string*> logged;
  std::erase_if(held_, [&](const Held& held) {
    const Route route = route_of(registrations, held.reply);
    if (!route.worker) return true;
    // The wait counts from the first refusal, not from the loss of the connection. A reply exactly
    // at its bound is dropped, so a poll that wakes at next_drop's time finds it due.
    if (route.worker->connected || now < common::saturating_add(held.since, kReplyWithoutBrokerBound)) return false;
    // Compares addresses, not text, so two workers of one name get a line each.
    if (std::find(logged.begin(), logged.end(), route.name) == logged.end()) {
      logged.push_back(route.name);
      log_failed(held.reply, errors::BusError::zmq(EAGAIN));
    }
    return true;
  });
}

std::optional<Instant> ReplyOutbox::next_drop(Registrations& registrations) {
  std::optional<Instant> earliest;
  for (const Held& held : held_) {
    const Route route = route_of(registrations, held.reply);
    // A connected worker's reply has no deadline; it waits for room instead.
    if (!route.worker || route.worker->connected) continue;
    const Instant due = common::saturating_add(held.since, kReplyWithoutBrokerBound);
    earliest = earliest ? std::min(*earliest, due) : due;
  }
  return earliest;
}

}  // namespace korvane::runtime
