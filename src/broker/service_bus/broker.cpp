#include "broker/service_bus/broker.hpp"

#include <algorithm>
#include <deque>

#include "broker/peer_send.hpp"
#include "broker/service_bus/registry.hpp"
#include "broker/service_bus/wire.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::broker::service_bus::broker {
namespace {

using Clock = std::chrono::steady_clock;
using errors::Error;
using errors::Result;
using zmq_helpers::Frames;
using zmq_helpers::view;

constexpr std::string_view kNoWorker = "NO_WORKER";
constexpr std::string_view kWorkerDied = "WORKER_DIED";
constexpr auto kMaxPollWait = std::chrono::milliseconds(200);

Result<void> send(zmq::socket_ref socket, zmq_helpers::Frames frames, const char* context) {
  return ::korvane::broker::send_to_peer(socket, std::move(frames), context);
}

Result<void> send_error(zmq::socket_ref frontend, std::string_view code, std::string_view client,
                        std::string_view service, std::string_view request_id, bool is_req, const char* context) {
  return send(frontend,
              wire::build_client_reply(client, service, request_id, wire::build_error_body(code, service), is_req),
              context);
}

// A frontend message read as a request; views into the received frames,
// and where its service frame is (the request id and body follow it).
struct Request {
  std::string_view client;
  std::string_view service;
  std::string_view request_id;
  std::string_view body;
  bool is_req;
  std::size_t service_frame;
};

std::optional<Request> parse_request(const Frames& frames) {
  if (frames.size() < 4) return std::nullopt;
  const bool is_req = frames.size() == 5 && frames[1].size() == 0;
  const std::size_t s = is_req ? 2 : 1;
  const std::string_view service = view(frames[s]);
  if (service.empty() || !common::utf8_valid(service)) return std::nullopt;
  return Request{view(frames[0]), service, view(frames[s + 1]), view(frames[s + 2]), is_req, s};
}

class Loop {
 public:
  Loop(zmq::socket_ref frontend, zmq::socket_ref backend, const ServiceBusConfig& config,
       const std::shared_ptr<ServiceMetrics>& metrics)
      : frontend_(frontend),
        backend_(backend),
        heartbeat_interval_(common::millis_to_duration(config.heartbeat_interval_ms)),
        heartbeat_timeout_(common::millis_to_duration(config.heartbeat_timeout_ms)),
        pending_timeout_(common::millis_to_duration(config.pending_timeout_ms)),
        max_pending_(config.max_pending),
        metrics_(metrics.get()),
        next_tick_(common::saturating_add(Clock::now(), heartbeat_interval_)) {}

  Result<void> run(const std::atomic<bool>& shutdown) {
    if (shutdown.load(std::memory_order_acquire)) return {};
    for (;;) {
      if (auto r = iterate(); !r) return r;
      if (shutdown.load(std::memory_order_acquire)) return {};
    }
  }

 private:
  Result<void> iterate() {
    zmq_pollitem_t items[2] = {{frontend_.handle(), 0, ZMQ_POLLIN, 0}, {backend_.handle(), 0, ZMQ_POLLIN, 0}};
    if (auto ready = zmq_helpers::poll(items, poll_wait()); !ready) {
      return std::unexpected(Error::from(ready.error()).context("poll"));
    }
    if (items[0].revents & ZMQ_POLLIN) {
      auto frames = receive(frontend_, "frontend recv_multipart");
      if (!frames) return std::unexpected(frames.error());
      if (*frames) {
        if (auto r = on_request(**frames); !r) return r;
      }
    }
    if (items[1].revents & ZMQ_POLLIN) {
      auto frames = receive(backend_, "backend recv_multipart");
      if (!frames) return std::unexpected(frames.error());
      if (*frames) {
        if (auto r = on_backend(**frames); !r) return r;
      }
    }
    if (Clock::now() >= next_tick_) return tick();
    return {};
  }

  // Time left until the tick, never more than the cap, so the shutdown flag
  // is read at least every 200 ms.
  std::chrono::milliseconds poll_wait() const {
    const auto now = Clock::now();
    if (now >= next_tick_) return std::chrono::milliseconds(0);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick_ - now);
    return std::min(left, kMaxPollWait);
  }

  // A message, or none when the socket had nothing after all (EAGAIN).
  static Result<std::optional<Frames>> receive(zmq::socket_ref socket, const char* context) {
    auto frames = zmq_helpers::recv_multipart(socket, ZMQ_DONTWAIT);
    if (frames) return std::optional<Frames>(std::move(*frames));
    if (frames.error().zmq_errno() == EAGAIN) return std::optional<Frames>();
    return std::unexpected(Error::from(frames.error()).context(context));
  }

  Result<void> on_request(Frames& frames) {
    const auto request = parse_request(frames);
    if (!request) return {};
    if (auto worker = registry_.select_worker(request->service)) {
      track(*worker, request->client, request->service, request->request_id, request->is_req);
      // The received frames travel on, so the body is never copied. Moving
      // a frame may move its bytes, so the views are not used after this.
      Frames out;
      out.reserve(5);
      out.emplace_back(worker->data(), worker->size());
      out.push_back(std::move(frames[0]));
      for (std::size_t i = request->service_frame; i < request->service_frame + 3; ++i) {
        out.push_back(std::move(frames[i]));
      }
      return send(backend_, std::move(out), "backend send forward");
    }
    if (pending_.size() < max_pending_) {
      pending_.push_back(PendingRequest{std::string(request->client), std::string(request->service),
                                        std::string(request->request_id), std::string(request->body), Clock::now(),
                                        request->is_req});
      return {};
    }
    if (metrics_ != nullptr) metrics_->record_error(request->service);
    return send_error(frontend_, kNoWorker, request->client, request->service, request->request_id, request->is_req,
                      "frontend send reject");
  }

  // Counts the call and records it in flight, before its frames go out.
  void track(const std::string& worker, std::string_view client, std::string_view service,
             std::string_view request_id, bool is_req) {
    if (metrics_ != nullptr) metrics_->record_call_start(service, client, request_id);
    in_flight_.insert(
        InFlightEntry{std::string(client), worker, std::string(service), std::string(request_id), is_req});
  }

  Result<void> forward(const std::string& worker, std::string_view client, std::string_view service,
                       std::string_view request_id, std::string_view body, bool is_req, const char* context) {
    track(worker, client, service, request_id, is_req);
    return send(backend_, wire::build_worker_forward(worker, client, service, request_id, body), context);
  }

  Result<void> on_backend(Frames& frames) {
    const std::string_view worker = view(frames[0]);
    if (frames.size() == 5) return on_reply(worker, frames);
    if (frames.size() != 3) return {};
    const std::string_view command = view(frames[1]);
    if (command == "READY") {
      const std::string service = common::utf8_lossy(view(frames[2]));
      registry_.register_local(worker, service, Clock::now());
      refresh_gauge(service);
    } else if (command == "HEARTBEAT") {
      registry_.heartbeat(worker, Clock::now());
    } else if (command == "DISCONNECT") {
      const auto services = registry_.services_of(worker);
      registry_.remove(worker);
      if (auto r = reclaim_worker_requests(frontend_, in_flight_, worker, metrics_); !r) return r;
      for (const std::string& service : services) refresh_gauge(service);
    }
    return {};
  }

  Result<void> on_reply(std::string_view worker, Frames& frames) {
    const std::string_view client = view(frames[1]);
    const std::string_view service = view(frames[2]);
    const std::string_view request_id = view(frames[3]);
    const InFlightEntry* entry = in_flight_.find(client, request_id);
    if (entry == nullptr || entry->worker != worker) return {};
    const bool is_req = entry->is_req;
    in_flight_.remove(client, request_id);
    if (metrics_ != nullptr && common::utf8_valid(service)) metrics_->record_call_ok(service, client, request_id);
    // The worker's frames go on as the client's envelope: its identity out,
    // a REQ client's delimiter in; the body is not copied.
    frames.erase(frames.begin());
    if (is_req) frames.insert(frames.begin() + 1, zmq::message_t());
    return send(frontend_, std::move(frames), "frontend send reply");
  }

  Result<void> tick() {
    const auto now = Clock::now();
    std::vector<std::string> lost_services;
    const auto dead = registry_.sweep_dead(now, heartbeat_timeout_, &lost_services);
    for (const std::string& service : lost_services) refresh_gauge(service);
    for (const std::string& worker : dead) {
      if (auto r = reclaim_worker_requests(frontend_, in_flight_, worker, metrics_); !r) return r;
    }
    if (auto r = retry_pending(now); !r) return r;
    next_tick_ = common::saturating_add(now, heartbeat_interval_);
    return {};
  }

  Result<void> retry_pending(Clock::time_point now) {
    std::deque<PendingRequest> waiting = std::move(pending_);
    pending_.clear();
    while (!waiting.empty()) {
      PendingRequest request = std::move(waiting.front());
      waiting.pop_front();
      if (auto worker = registry_.select_worker(request.service)) {
        if (auto r = forward(*worker, request.client, request.service, request.request_id, request.body,
                             request.is_req, "backend send pending forward");
            !r) {
          return r;
        }
      } else if (now - request.enqueued > pending_timeout_) {
        if (metrics_ != nullptr) {
          metrics_->record_error(request.service);
          metrics_->record_pending_timeout(request.service);
        }
        if (auto r = send_error(frontend_, kNoWorker, request.client, request.service, request.request_id,
                                request.is_req, "frontend send pending reject");
            !r) {
          return r;
        }
      } else {
        pending_.push_back(std::move(request));
      }
    }
    return {};
  }

  void refresh_gauge(std::string_view service) {
    if (metrics_ == nullptr) return;
    metrics_->counters(service)->workers.store(registry_.worker_count(service), std::memory_order_relaxed);
  }

  zmq::socket_ref frontend_;
  zmq::socket_ref backend_;
  const std::chrono::milliseconds heartbeat_interval_;
  const std::chrono::milliseconds heartbeat_timeout_;
  const std::chrono::milliseconds pending_timeout_;
  const std::uint64_t max_pending_;
  ServiceMetrics* const metrics_;

  WorkerRegistry registry_;
  InFlightTable in_flight_;
  std::deque<PendingRequest> pending_;
  Clock::time_point next_tick_;
};

}  // namespace

Result<void> reclaim_worker_requests(zmq::socket_ref frontend, InFlightTable& in_flight, std::string_view worker,
                                     ServiceMetrics* metrics) {
  for (const InFlightEntry& entry : in_flight.evict_worker(worker)) {
    if (metrics != nullptr) {
      const std::string service = common::utf8_lossy(entry.service);
      metrics->record_error(service);
      metrics->record_worker_died(service);
    }
    if (auto r = send_error(frontend, kWorkerDied, entry.client, entry.service, entry.request_id, entry.is_req,
                            "frontend send worker-died reply");
        !r) {
      return r;
    }
  }
  return {};
}

Result<void> run_loop(zmq::socket_ref frontend, zmq::socket_ref backend, const ServiceBusConfig& config,
                      const std::atomic<bool>& shutdown, const std::shared_ptr<ServiceMetrics>& metrics) {
  return Loop(frontend, backend, config, metrics).run(shutdown);
}

}  // namespace korvane::broker::service_bus::broker
