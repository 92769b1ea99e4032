// The federated service broker's handling of single requests and replies.
// A request of a local client sent to a local worker is tracked in the
// in-flight table, exactly as in the local loop; every other forwarded
// request (to a peer's link identity, or arriving from a peer) gets a fresh
// correlation id carrying its hop path and waits in the correlation table,
// where it expires after the pending time-out.
//
// A reply is taken only while its request is outstanding and only from the
// identity the request was forwarded to (with the request id it was given);
// anything else is dropped, so no worker or peer can answer a request it was
// not given, and a late reply after an expiry or "WORKER_DIED" answer never
// reaches the client a second time.
//
// Every routine runs on the service bus thread. A failed send on the
// frontend or backend is returned within its context; a send on a link never
// fails a routine (it is made without waiting, and the peer answers its own
// client by its own expiry when the frames are lost).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <zmq.hpp>

#include "broker/service_bus/in_flight.hpp"
#include "broker/service_bus/links.hpp"
#include "broker/service_bus/metrics.hpp"
#include "broker/service_bus/registry.hpp"
#include "errors/error.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::broker::service_bus::bridge {

using Clock = std::chrono::steady_clock;

// Where the answer to a request goes: to a client on the frontend (in its
// envelope), or back over the link it arrived on.
struct ReplyTarget {
  struct Client {
    bool is_req = false;
  };
  struct Link {
    std::size_t index = 0;
  };
  std::variant<Client, Link> to;
};

// A request waiting for a worker.
struct PendingRequest {
  std::optional<std::size_t> from_link;
  std::string client;  // or, from a peer, the peer's correlation id
  std::string service;
  std::string request_id;
  std::string body;
  std::string hops;  // ends with this broker's id
  Clock::time_point enqueued_at;
  bool is_req = false;
};

// A request forwarded across a broker boundary, under its correlation id.
struct CorrEntry {
  std::string client;  // or, from a peer, the peer's correlation id
  std::string service;
  std::string request_id;
  std::string worker;  // the identity it was forwarded to
  Clock::time_point created_at;
  ReplyTarget reply_to;
};

// A request as it reaches dispatch: from a local client (empty hops, no
// link) or from a peer's link (hops already ending with this broker's id).
struct Request {
  std::string_view client;
  std::string_view service;  // valid UTF-8, not empty
  std::string_view request_id;
  std::string_view body;
  std::string_view hops;
  std::optional<std::size_t> from_link;
  bool is_req = false;
};

class Dispatch {
 public:
  Dispatch(zmq::socket_ref frontend, zmq::socket_ref backend, std::vector<PeerLink>& links, std::string own_id,
           std::uint64_t max_pending, ServiceMetrics* metrics);

  // Forwards, queues, or refuses with "NO_WORKER" when the queue is full.
  // Errors: "frontend send reject", "backend send forward".
  errors::Result<void> dispatch_request(const Request& request);
  // A 5-frame backend reply (sender, client or correlation id, service,
  // request id, body). Error: "frontend send reply".
  errors::Result<void> deliver_reply(const zmq_helpers::Frames& frames);
  // Forwards the queued requests that now find a worker and answers
  // "NO_WORKER" to those that waited strictly longer than `timeout`.
  // Errors: "frontend send pending reject", "backend send pending forward".
  errors::Result<void> retry_pending(Clock::time_point now, std::chrono::milliseconds timeout);
  // Answers "NO_WORKER" to correlated requests strictly older than
  // `timeout`. Error: "frontend send error".
  errors::Result<void> expire_corr(Clock::time_point now, std::chrono::milliseconds timeout);
  // Answers "WORKER_DIED" to everything outstanding at `worker`. Errors:
  // "frontend send worker-died reply", "frontend send error".
  errors::Result<void> reclaim_worker_inflight(std::string_view worker);

  WorkerRegistry& registry() { return registry_; }
  const std::string& own_id() const { return own_id_; }

 private:
  errors::Result<void> forward(const std::string& worker, std::string_view client, std::string_view service,
                               std::string_view request_id, std::string_view body, std::string_view path,
                               const ReplyTarget& reply_to, const char* context);
  // An error answer to wherever the request came from.
  errors::Result<void> answer(const ReplyTarget& reply_to, std::string_view client, std::string_view service,
                              std::string_view request_id, std::string_view code, const char* context);
  void send_on(std::size_t link, std::string_view client, std::string_view service, std::string_view request_id,
               std::string_view body);
  // Takes the correlated requests that `lost` picks out of the table and
  // answers each `code` ("NO_WORKER" for an expiry, "WORKER_DIED").
  errors::Result<void> answer_lost(const std::function<bool(const CorrEntry&)>& lost, std::string_view code);

  zmq::socket_ref frontend_;
  zmq::socket_ref backend_;
  std::vector<PeerLink>& links_;
  const std::string own_id_;
  const std::uint64_t max_pending_;
  ServiceMetrics* const metrics_;

  WorkerRegistry registry_;
  InFlightTable in_flight_;
  std::deque<PendingRequest> pending_;
  WorkerRegistry::Map<CorrEntry> corr_;
};

}  // namespace korvane::broker::service_bus::bridge
