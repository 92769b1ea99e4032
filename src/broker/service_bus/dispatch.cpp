/*
 * Carries service requests from clients and peer links to workers, and the replies back. A request
 * is placed on a worker at once, waits in pending_, or is refused when that queue is full. A
 * forwarded one is remembered in corr_ if a peer link is involved on either side, otherwise in
 * in_flight_, and a reply counts only if it matches such an entry. Time-outs and dead workers take
 * entries out of the same tables and answer them with an error, so a later reply finds nothing.
 */
#include "broker/service_bus/dispatch.hpp"

#include "broker/loop_support.hpp"
#include "broker/service_bus/federation_ids.hpp"
#include "broker/service_bus/wire.hpp"
#include "common/text.hpp"
#include "service_bus/wire.hpp"

namespace korvane::broker::service_bus {
namespace {

using errors::Result;
using zmq_helpers::Frames;
using zmq_helpers::view;
namespace client_wire = broker::wire;
namespace worker_wire = ::korvane::service_bus::wire;

ReplyTarget target_of(std::optional<std::size_t> from_link, bool is_req) {
  if (from_link) return ReplyTarget{ReplyTarget::Link{*from_link}};
  return ReplyTarget{ReplyTarget::Client{is_req}};
}

// The result only views into q, so q must outlive it. The null body_frame makes forward build the
// message from the queued body, which stays whole for another try.
Request request_of(PendingRequest& q) {
  return Request{q.client, q.service, q.request_id, q.body, q.hops, q.from_link, q.is_req, nullptr};
}

}  // namespace

// Accepts identity, service, request id, body, or the same with an empty delimiter second, as a
// REQ socket sends it. The delimiter moves the service from index 1 to 2. The returned views and
// body_frame point into frames, which must outlive the request.
std::optional<Request> parse_client_request(Frames& frames) {
  if (frames.size() < 4) return std::nullopt;
  const bool is_req = frames.size() == 5 && frames[1].size() == 0;
  const std::size_t s = is_req ? 2 : 1;
  const std::string_view service = view(frames[s]);
  if (service.empty() || !common::utf8_valid(service)) return std::nullopt;
  return Request{view(frames[0]), service, view(frames[s + 1]), view(frames[s + 2]), {}, std::nullopt, is_req,
                 &frames[s + 2]};
}

Dispatch::Dispatch(zmq::socket_ref frontend, zmq::socket_ref backend, std::vector<PeerLink>& links,
                   std::string own_id, std::uint64_t max_pending, ServiceMetrics* metrics)
    : frontend_(frontend),
      backend_(backend),
      links_(links),
      own_id_(std::move(own_id)),
      metrics_(metrics),
      pending_(max_pending),
      outbox_(frontend, "service bus") {}

Result<void> Dispatch::dispatch_request(const Request& request) {
  // An empty hops means the request starts its path here, so it becomes own_id. The string must
  // outlive routed, which only views it.
  const std::string path = request.hops.empty() ? own_id_ : std::string(request.hops);
  Request routed = request;
  routed.hops = path;
  auto placed = place(routed, "backend send forward");
  if (!placed) return std::unexpected(std::move(placed.error()));
  if (*placed) return {};
  // The views end with the incoming frames, so the queue takes copies. The body is still there to
  // copy because forward puts it back after a failed send. The pending time-out counts from this
  // moment.
  if (pending_.push(PendingRequest{request.from_link, std::string(request.client), std::string(request.service),
                                   std::string(request.request_id), std::string(request.body), path, Clock::now(),
                                   request.is_req})) {
    return {};
  }
  if (metrics_ != nullptr) metrics_->record_error(request.service);
  return answer(target_of(request.from_link, request.is_req), request.client, request.service, request.request_id,
                kNoWorker, "frontend send reject");
}

// True means forwarded, false that no worker could take it now. The binding count read up front
// bounds the tries: with three bindings whose pipes are all full, it gives up after three sends
// instead of looping. Only a socket error ends the tries early as a failure.
Result<bool> Dispatch::place(const Request& request, const char* context) {
  const std::uint64_t bindings = registry_.worker_count(request.service);
  for (std::uint64_t tried = 0; tried < bindings; ++tried) {
    const auto worker = registry_.select_worker_avoiding_hops(request.service, request.hops);
    if (!worker) return false;
    auto sent = forward(*worker, request, context);
    if (!sent || *sent) return sent;
  }
  return false;
}

Result<bool> Dispatch::forward(const std::string& worker, const Request& request, const char* context) {
  const ReplyTarget reply_to = target_of(request.from_link, request.is_req);
  // With a peer link on either side the client's identity is not sent on; a correlation id made
  // from the hops stands in for it, and the reply is matched by that id. Between a local client
  // and a local worker the identity itself travels.
  const bool correlated = request.from_link.has_value() || registry_.is_federated(worker);
  const std::string client_frame = correlated ? make_corr_id(request.hops) : std::string(request.client);
  Frames out = worker_wire::build_request(worker, client_frame, request.service, request.request_id,
                                          request.body_frame != nullptr ? std::string_view() : request.body);
  // Swapping the frame in avoids copying the body. After a successful send the caller's frame no
  // longer holds it.
  if (request.body_frame != nullptr) out.back().swap(*request.body_frame);
  // Counted before the frames go out, so the call is seen by whoever sees
  // it arrive.
  if (metrics_ != nullptr) metrics_->record_call_start(request.service, request.client, request.request_id);
  auto sent = send_to_peer(backend_, out, context);
  if (!sent || *sent != SendOutcome::Sent) {
    // Nothing went: the body goes back where it came from (the views into
    // it stay valid), and the request waits for another worker.
    if (request.body_frame != nullptr) out.back().swap(*request.body_frame);
    if (metrics_ != nullptr) metrics_->record_call_withdrawn(request.service, request.client, request.request_id);
    if (!sent) return std::unexpected(std::move(sent.error()));
    return false;
  }
  // Recorded only after the send succeeded, so a failed try leaves no entry behind. The worker is
  // stored with it, because both the sender check in deliver_reply and the clean-up after a dead
  // worker compare against it.
  if (correlated) {
    corr_.insert_or_assign(client_frame,
                           CorrEntry{std::string(request.client), std::string(request.service),
                                     std::string(request.request_id), worker, Clock::now(), reply_to});
  } else {
    in_flight_.insert(InFlightEntry{std::string(request.client), worker, std::string(request.service),
                                    std::string(request.request_id), request.is_req});
  }
  return true;
}

// An answer to a link cannot fail here, since send_on ignores a failed send; one to a client can
// return a socket error.
Result<void> Dispatch::answer(const ReplyTarget& reply_to, std::string_view client, std::string_view service,
                              std::string_view request_id, std::string_view code, const char* context) {
  const std::string body = client_wire::build_error_body(code, service);
  if (const auto* link = std::get_if<ReplyTarget::Link>(&reply_to.to)) {
    send_on(link->index, client, service, request_id, body);
    return {};
  }
  const bool is_req = std::get<ReplyTarget::Client>(reply_to.to).is_req;
  return to_client(client_wire::build_client_reply(client, service, request_id, body, is_req), service, context);
}

void Dispatch::answer_on_link(std::size_t link, std::string_view client, std::string_view service,
                              std::string_view request_id, std::string_view code) {
  send_on(link, client, service, request_id, client_wire::build_error_body(code, service));
}

Result<void> Dispatch::to_client(Frames frames, std::string_view service, const char* context) {
  auto delivered = outbox_.send(std::move(frames), "reply", context);
  if (!delivered) return std::unexpected(std::move(delivered.error()));
  // Only a dropped reply counts as an error; one that is queued, or whose client is gone, does
  // not.
  if (*delivered == PeerOutbox::Delivery::Dropped && metrics_ != nullptr && common::utf8_valid(service)) {
    metrics_->record_error(service);
  }
  return {};
}

void Dispatch::send_on(std::size_t link, std::string_view client, std::string_view service,
                       std::string_view request_id, std::string_view body) {
  if (link >= links_.size()) return;
  (void)send_on_link(links_[link], worker_wire::reply_parts(client, service, request_id, body));
}

Result<void> Dispatch::deliver_reply(const worker_wire::BackendMessage& answer, zmq::message_t& body) {
  const std::string_view sender = answer.sender;
  const std::string_view first = answer.client;
  const std::string_view service = answer.service;
  const std::string_view request_id = answer.request_id;

  std::string client;
  std::string asked;  // the service the client asked for, not what the worker's frame says
  bool is_req = false;
  if (auto corr = corr_.find(first); corr != corr_.end()) {
    // A reply from another worker, or with another request id, is ignored and the entry kept, so
    // the right worker can still answer.
    if (corr->second.worker != sender || corr->second.request_id != request_id) return {};
    // Moved out before the erase, because the entry is still needed to address the reply.
    const CorrEntry entry = std::move(corr->second);
    corr_.erase(corr);
    // Replies for a link leave here, so they are not counted as successful calls below.
    if (const auto* link = std::get_if<ReplyTarget::Link>(&entry.reply_to.to)) {
      send_on(link->index, entry.client, service, request_id, view(body));
      return {};
    }
    client = entry.client;
    asked = entry.service;
    is_req = std::get<ReplyTarget::Client>(entry.reply_to.to).is_req;
  } else {
    const InFlightEntry* entry = in_flight_.find(first, request_id);
    if (entry == nullptr || entry->worker != sender) return {};
    is_req = entry->is_req;
    client = std::string(first);
    asked = entry->service;
    in_flight_.remove(first, request_id);
  }
  if (metrics_ != nullptr && common::utf8_valid(service)) metrics_->record_call_ok(service, client, request_id);
  // The worker's body frame goes on to the client without a copy.
  Frames reply = client_wire::build_client_reply(client, service, request_id, {}, is_req);
  reply.back().swap(body);
  return to_client(std::move(reply), asked, "frontend send reply");
}

// Each queued request goes through place again with the path stored at arrival. One that has
// expired is counted both as an error and as a pending time-out, then answered with kNoWorker.
Result<void> Dispatch::retry_pending(Clock::time_point now, std::chrono::milliseconds timeout) {
  return pending_.retry(
      now, timeout, [&](PendingRequest& q) { return place(request_of(q), "backend send pending forward"); },
      [&](PendingRequest& q) -> Result<void> {
        if (metrics_ != nullptr) {
          metrics_->record_error(q.service);
          metrics_->record_pending_timeout(q.service);
        }
        return answer(target_of(q.from_link, q.is_req), q.client, q.service, q.request_id, kNoWorker,
                      "frontend send pending reject");
      });
}

// Looks only at corr_; calls held in in_flight_ are not ended by this time-out.
Result<void> Dispatch::expire_corr(Clock::time_point now, std::chrono::milliseconds timeout) {
  return answer_lost([&](const CorrEntry& entry) { return common::has_expired(entry.created_at, timeout, now); },
                     kNoWorker);
}

// Both tables are searched, since a local worker may hold calls from local clients in in_flight_
// and calls from links in corr_.
Result<void> Dispatch::reclaim_worker_inflight(std::string_view worker) {
  for (const InFlightEntry& entry : in_flight_.evict_worker(worker)) {
    // The metrics get the converted name, while the client's answer carries the service name as it
    // was recorded.
    const std::string service = common::utf8_lossy(entry.service);
    if (metrics_ != nullptr) {
      metrics_->record_error(service);
      metrics_->record_worker_died(service);
    }
    if (auto r = answer(ReplyTarget{ReplyTarget::Client{entry.is_req}}, entry.client, entry.service,
                        entry.request_id, kWorkerDied, "frontend send worker-died reply");
        !r) {
      return r;
    }
  }
  return answer_lost([&](const CorrEntry& entry) { return entry.worker == worker; }, kWorkerDied);
}

Result<void> Dispatch::answer_lost(const std::function<bool(const CorrEntry&)>& lost, std::string_view code) {
  // The ids are collected first because erasing during the walk would invalidate its iterator.
  // Each lookup below must succeed: the ids come from corr_, and answer does not touch that table.
  std::vector<std::string> ids;
  for (const auto& [id, entry] : corr_) {
    if (lost(entry)) ids.push_back(id);
  }
  for (const std::string& id : ids) {
    auto found = corr_.find(id);
    const CorrEntry entry = std::move(found->second);
    corr_.erase(found);
    if (metrics_ != nullptr) {
      const std::string service = common::utf8_lossy(entry.service);
      metrics_->record_error(service);
      // The code also selects the counter: kNoWorker comes from expire_corr and counts as a
      // time-out, anything else as a dead worker.
      if (code == kNoWorker) {
        metrics_->record_pending_timeout(service);
      } else {
        metrics_->record_worker_died(service);
      }
    }
    if (auto r = answer(entry.reply_to, entry.client, entry.service, entry.request_id, code, "frontend send error");
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace korvane::broker::service_bus
