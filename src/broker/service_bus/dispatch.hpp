// The service broker's routing of single requests and replies, for the loop
// with peers and the one without alike. A request of a local client sent to
// a local worker is tracked in the in-flight table; every other forwarded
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
// No send waits. A request that a worker's pipe cannot take goes to the
// next worker of its service, else waits in the queue like one that found
// no worker (its pending time-out still answers it). A reply or error answer
// that a client's pipe cannot take waits in that client's outbox; one for a
// client whose outbox is full too is dropped for that client alone, counted
// as an error of its service, and warned about once per stall. A send on a
// link never fails a routine (the peer answers its own client by its own
// expiry when the frames are lost). Only other socket failures come back,
// within their step's context, and end the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <zmq.hpp>

#include "broker/pending_queue.hpp"
#include "broker/peer_send.hpp"
#include "broker/service_bus/in_flight.hpp"
#include "broker/service_bus/links.hpp"
#include "broker/service_bus/metrics.hpp"
#include "broker/worker_registry.hpp"
#include "errors/error.hpp"
#include "service_bus/wire.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::broker::service_bus {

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
  // The received frame that holds `body`, when there is one: it travels on
  // to the worker instead of a copy (and is left in place when no worker
  // took it).
  zmq::message_t* body_frame = nullptr;
};

// A frontend message read as a request (REQ envelope or DEALER form, extra
// frames ignored), or nothing for one to drop. Its body frame is named, so
// it can travel on uncopied.
std::optional<Request> parse_client_request(zmq_helpers::Frames& frames);

class Dispatch {
 public:
  Dispatch(zmq::socket_ref frontend, zmq::socket_ref backend, std::vector<PeerLink>& links, std::string own_id,
           std::uint64_t max_pending, ServiceMetrics* metrics);

  // Forwards, queues, or refuses with "NO_WORKER" when the queue is full.
  // Errors: "frontend send reject", "backend send forward".
  errors::Result<void> dispatch_request(const Request& request);
  // A worker's reply as the backend read it (the client frame a client's
  // identity or a correlation id); its body frame travels on. Error:
  // "frontend send reply".
  errors::Result<void> deliver_reply(const ::korvane::service_bus::wire::BackendMessage& answer,
                                     zmq::message_t& body);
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
  // Passes on the client output that waits, as far as the pipes take it.
  // Error: "frontend send reply".
  errors::Result<void> flush_output(Clock::time_point now) { return outbox_.flush(now, "frontend send reply"); }
  // When flush_output next has something to try.
  Clock::time_point next_output_retry() const { return outbox_.next_retry(); }
  // Answers the request over the link it came by (a loop back to this
  // broker, refused before dispatch).
  void answer_on_link(std::size_t link, std::string_view client, std::string_view service,
                      std::string_view request_id, std::string_view code);

  WorkerRegistry& registry() { return registry_; }
  const std::string& own_id() const { return own_id_; }

 private:
  // Offers the request to each eligible worker once at most; false when
  // none took it.
  errors::Result<bool> place(const Request& request, const char* context);
  errors::Result<bool> forward(const std::string& worker, const Request& request, const char* context);
  // An error answer to wherever the request came from.
  errors::Result<void> answer(const ReplyTarget& reply_to, std::string_view client, std::string_view service,
                              std::string_view request_id, std::string_view code, const char* context);
  // To a local client, through its outbox.
  errors::Result<void> to_client(zmq_helpers::Frames frames, std::string_view service, const char* context);
  void send_on(std::size_t link, std::string_view client, std::string_view service, std::string_view request_id,
               std::string_view body);
  // Takes the correlated requests that `lost` picks out of the table and
  // answers each `code` ("NO_WORKER" for an expiry, "WORKER_DIED").
  errors::Result<void> answer_lost(const std::function<bool(const CorrEntry&)>& lost, std::string_view code);

  zmq::socket_ref frontend_;
  zmq::socket_ref backend_;
  std::vector<PeerLink>& links_;
  const std::string own_id_;
  ServiceMetrics* const metrics_;

  WorkerRegistry registry_;
  InFlightTable in_flight_;
  PendingQueue<PendingRequest> pending_;
  WorkerRegistry::Map<CorrEntry> corr_;
  PeerOutbox outbox_;
};

}  // namespace korvane::broker::service_bus
