#include "runtime/reply_outbox.hpp"

#include <zmq.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "common/log.hpp"
#include "common/time.hpp"
#include "runtime/executor_limits.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::runtime {
namespace {

constexpr std::string_view kTarget = "korvane::runtime::dispatch";

// The worker a reply leaves through: the first registration of its name.
struct Route {
  WorkerSocket* worker = nullptr;
  const std::string* name = nullptr;
};

template <class Reg>
Route first_worker(std::vector<Registration>& registrations, const std::string& name) {
  for (auto& r : registrations) {
    if (auto* reg = std::get_if<Reg>(&r); reg && reg->name == name) return {reg, &reg->name};
  }
  return {};
}

Route route_of(std::vector<Registration>& registrations, const ReplyMessage& reply) {
  if (const auto* service = std::get_if<ServiceReply>(&reply)) {
    return first_worker<ServiceRegistration>(registrations, service->service);
  }
  return first_worker<ActionRegistration>(registrations, std::get<ActionReply>(reply).action);
}

std::expected<void, errors::BusError> send_now(zmq::socket_ref socket, const ReplyMessage& reply) {
  if (const auto* s = std::get_if<ServiceReply>(&reply)) {
    const std::array<std::string_view, 4> parts{zmq_helpers::view(s->client_identity),
                                                zmq_helpers::view(s->service_frame),
                                                zmq_helpers::view(s->request_id), s->body};
    return zmq_helpers::send_parts(socket, parts, ZMQ_DONTWAIT);
  }
  const auto& a = std::get<ActionReply>(reply);
  const std::array<std::string_view, 5> parts{a.client_identity, a.action, a.goal_id, a.phase, a.body};
  return zmq_helpers::send_parts(socket, parts, ZMQ_DONTWAIT);
}

void log_failed(const ReplyMessage& reply, const errors::BusError& error) {
  if (const auto* s = std::get_if<ServiceReply>(&reply)) {
    KORVANE_WARN(kTarget, "reply send failed for service {}: {}", s->service, error.to_string());
  } else {
    const auto& a = std::get<ActionReply>(reply);
    KORVANE_WARN(kTarget, "{} send failed for action {}: {}", a.phase, a.action, error.to_string());
  }
}

}  // namespace

void ReplyOutbox::flush(std::vector<Registration>& registrations, ReplyReceiver& queued, Instant now) {
  full_.clear();
  std::erase_if(held_, [&](const Held& held) { return try_send(registrations, held.reply) != Outcome::Refused; });
  while (auto next = queued.try_recv()) {
    if (try_send(registrations, *next) == Outcome::Refused) held_.push_back(Held{std::move(*next), now});
  }
  if (!held_.empty()) drop_stale(registrations, now);
}

ReplyOutbox::Outcome ReplyOutbox::try_send(std::vector<Registration>& registrations, const ReplyMessage& reply) {
  const Route route = route_of(registrations, reply);
  if (!route.worker) return Outcome::Done;  // the server was removed meanwhile
  void* const socket = route.worker->socket.handle();
  // Behind a reply already refused on this socket: order within a socket holds.
  if (std::find(full_.begin(), full_.end(), socket) != full_.end()) return Outcome::Refused;
  auto sent = send_now(route.worker->socket, reply);
  if (sent) return Outcome::Done;
  if (sent.error().zmq_errno() == EAGAIN) {
    full_.push_back(socket);
    return Outcome::Refused;
  }
  log_failed(reply, sent.error());
  return Outcome::Done;
}

void ReplyOutbox::drop_stale(std::vector<Registration>& registrations, Instant now) {
  // One line per worker and flush, however many of its replies go.
  std::vector<const std::string*> logged;
  std::erase_if(held_, [&](const Held& held) {
    const Route route = route_of(registrations, held.reply);
    if (!route.worker) return true;
    if (route.worker->connected || now < common::saturating_add(held.since, kReplyWithoutBrokerBound)) return false;
    if (std::find(logged.begin(), logged.end(), route.name) == logged.end()) {
      logged.push_back(route.name);
      log_failed(held.reply, errors::BusError::zmq(EAGAIN));
    }
    return true;
  });
}

bool ReplyOutbox::waits_for_room(zmq::socket_ref socket) const {
  return std::find(full_.begin(), full_.end(), socket.handle()) != full_.end();
}

std::optional<Instant> ReplyOutbox::next_drop(std::vector<Registration>& registrations) const {
  std::optional<Instant> earliest;
  for (const Held& held : held_) {
    const Route route = route_of(registrations, held.reply);
    if (!route.worker || route.worker->connected) continue;
    const Instant due = common::saturating_add(held.since, kReplyWithoutBrokerBound);
    earliest = earliest ? std::min(*earliest, due) : due;
  }
  return earliest;
}

}  // namespace korvane::runtime
