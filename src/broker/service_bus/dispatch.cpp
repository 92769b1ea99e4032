#include "broker/service_bus/dispatch.hpp"

#include "broker/peer_send.hpp"
#include "broker/service_bus/broker.hpp"
#include "broker/service_bus/federation_ids.hpp"
#include "broker/service_bus/wire.hpp"
#include "common/text.hpp"

namespace korvane::broker::service_bus::bridge {
namespace {

using errors::Error;
using errors::Result;
using zmq_helpers::view;

constexpr std::string_view kNoWorker = "NO_WORKER";
constexpr std::string_view kWorkerDied = "WORKER_DIED";

Result<void> send(zmq::socket_ref socket, zmq_helpers::Frames frames, const char* context) {
  return ::korvane::broker::send_to_peer(socket, std::move(frames), context);
}

ReplyTarget target_of(std::optional<std::size_t> from_link, bool is_req) {
  if (from_link) return ReplyTarget{ReplyTarget::Link{*from_link}};
  return ReplyTarget{ReplyTarget::Client{is_req}};
}

}  // namespace

Dispatch::Dispatch(zmq::socket_ref frontend, zmq::socket_ref backend, std::vector<PeerLink>& links,
                   std::string own_id, std::uint64_t max_pending, ServiceMetrics* metrics)
    : frontend_(frontend),
      backend_(backend),
      links_(links),
      own_id_(std::move(own_id)),
      max_pending_(max_pending),
      metrics_(metrics) {}

Result<void> Dispatch::dispatch_request(const Request& request) {
  const std::string path = request.hops.empty() ? own_id_ : std::string(request.hops);
  const ReplyTarget reply_to = target_of(request.from_link, request.is_req);
  if (auto worker = registry_.select_worker_avoiding_hops(request.service, path)) {
    return forward(*worker, request.client, request.service, request.request_id, request.body, path, reply_to,
                   "backend send forward");
  }
  if (pending_.size() < max_pending_) {
    pending_.push_back(PendingRequest{request.from_link, std::string(request.client), std::string(request.service),
                                      std::string(request.request_id), std::string(request.body), path,
                                      Clock::now(), request.is_req});
    return {};
  }
  if (metrics_ != nullptr) metrics_->record_error(request.service);
  return answer(reply_to, request.client, request.service, request.request_id, kNoWorker, "frontend send reject");
}

Result<void> Dispatch::forward(const std::string& worker, std::string_view client, std::string_view service,
                               std::string_view request_id, std::string_view body, std::string_view path,
                               const ReplyTarget& reply_to, const char* context) {
  const auto* local_client = std::get_if<ReplyTarget::Client>(&reply_to.to);
  std::string client_frame;
  if (local_client == nullptr || is_fed_identity(worker)) {
    client_frame = make_corr_id(path);
    corr_.insert_or_assign(client_frame, CorrEntry{std::string(client), std::string(service),
                                                   std::string(request_id), worker, Clock::now(), reply_to});
  } else {
    client_frame = client;
    in_flight_.insert(InFlightEntry{std::string(client), worker, std::string(service), std::string(request_id),
                                    local_client->is_req});
  }
  if (metrics_ != nullptr) metrics_->record_call_start(service, client, request_id);
  return send(backend_, broker::wire::build_worker_forward(worker, client_frame, service, request_id, body), context);
}

Result<void> Dispatch::answer(const ReplyTarget& reply_to, std::string_view client, std::string_view service,
                              std::string_view request_id, std::string_view code, const char* context) {
  const std::string body = broker::wire::build_error_body(code, service);
  if (const auto* link = std::get_if<ReplyTarget::Link>(&reply_to.to)) {
    send_on(link->index, client, service, request_id, body);
    return {};
  }
  const bool is_req = std::get<ReplyTarget::Client>(reply_to.to).is_req;
  return send(frontend_, broker::wire::build_client_reply(client, service, request_id, body, is_req), context);
}

void Dispatch::send_on(std::size_t link, std::string_view client, std::string_view service,
                       std::string_view request_id, std::string_view body) {
  if (link >= links_.size()) return;
  const std::string_view parts[] = {client, service, request_id, body};
  (void)send_on_link(links_[link], parts);
}

Result<void> Dispatch::deliver_reply(const zmq_helpers::Frames& frames) {
  const std::string_view sender = view(frames[0]);
  const std::string_view first = view(frames[1]);
  const std::string_view service = view(frames[2]);
  const std::string_view request_id = view(frames[3]);
  const std::string_view body = view(frames[4]);

  if (auto corr = corr_.find(first); corr != corr_.end()) {
    if (corr->second.worker != sender || corr->second.request_id != request_id) return {};
    const CorrEntry entry = std::move(corr->second);
    corr_.erase(corr);
    if (const auto* link = std::get_if<ReplyTarget::Link>(&entry.reply_to.to)) {
      send_on(link->index, entry.client, service, request_id, body);
      return {};
    }
    if (metrics_ != nullptr && common::utf8_valid(service)) {
      metrics_->record_call_ok(service, entry.client, request_id);
    }
    const bool is_req = std::get<ReplyTarget::Client>(entry.reply_to.to).is_req;
    return send(frontend_, broker::wire::build_client_reply(entry.client, service, request_id, body, is_req),
                "frontend send reply");
  }

  const InFlightEntry* entry = in_flight_.find(first, request_id);
  if (entry == nullptr || entry->worker != sender) return {};
  const bool is_req = entry->is_req;
  in_flight_.remove(first, request_id);
  if (metrics_ != nullptr && common::utf8_valid(service)) metrics_->record_call_ok(service, first, request_id);
  return send(frontend_, broker::wire::build_client_reply(first, service, request_id, body, is_req),
              "frontend send reply");
}

Result<void> Dispatch::retry_pending(Clock::time_point now, std::chrono::milliseconds timeout) {
  std::deque<PendingRequest> waiting = std::move(pending_);
  pending_.clear();
  while (!waiting.empty()) {
    PendingRequest request = std::move(waiting.front());
    waiting.pop_front();
    const ReplyTarget reply_to = target_of(request.from_link, request.is_req);
    if (auto worker = registry_.select_worker_avoiding_hops(request.service, request.hops)) {
      if (auto r = forward(*worker, request.client, request.service, request.request_id, request.body, request.hops,
                           reply_to, "backend send pending forward");
          !r) {
        return r;
      }
    } else if (now - request.enqueued_at > timeout) {
      if (metrics_ != nullptr) {
        metrics_->record_error(request.service);
        metrics_->record_pending_timeout(request.service);
      }
      if (auto r = answer(reply_to, request.client, request.service, request.request_id, kNoWorker,
                          "frontend send pending reject");
          !r) {
        return r;
      }
    } else {
      pending_.push_back(std::move(request));
    }
  }
  return {};
}

Result<void> Dispatch::expire_corr(Clock::time_point now, std::chrono::milliseconds timeout) {
  return answer_lost([&](const CorrEntry& entry) { return now - entry.created_at > timeout; }, kNoWorker);
}

Result<void> Dispatch::reclaim_worker_inflight(std::string_view worker) {
  if (auto r = broker::reclaim_worker_requests(frontend_, in_flight_, worker, metrics_); !r) return r;
  return answer_lost([&](const CorrEntry& entry) { return entry.worker == worker; }, kWorkerDied);
}

Result<void> Dispatch::answer_lost(const std::function<bool(const CorrEntry&)>& lost, std::string_view code) {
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

}  // namespace korvane::broker::service_bus::bridge
