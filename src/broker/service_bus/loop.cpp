/*
 * Runs the service broker on one thread, with or without peers. Each round polls all sockets,
 * takes what is ready, passes on waiting client output and, when due, does the timed work.
 * Messages either change the worker registry, after which gauges and announcements to peers are
 * brought up to date, or go to the dispatcher as requests and replies. The registry lives inside
 * the dispatcher, so both see the same workers. The first error of a step ends the run.
 */
#include "broker/service_bus/loop.hpp"

#include <vector>

#include "broker/hop_path.hpp"
#include "broker/loop_support.hpp"
#include "broker/service_bus/advertise.hpp"
#include "broker/service_bus/dispatch.hpp"
#include "broker/service_bus/federation_ids.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "service_bus/wire.hpp"

namespace korvane::broker::service_bus {
namespace {

using errors::Result;
using zmq_helpers::Frames;
namespace wire = ::korvane::service_bus::wire;

// Holds raw socket handles in its poll list and a reference to the links, so the sockets must stay
// open and the links vector must not change size while it exists.
class Loop {
 public:
  Loop(zmq::socket_ref frontend, zmq::socket_ref backend, std::vector<PeerLink>& links,
       const ServiceBusConfig& config, std::string own_id, ServiceMetrics* metrics)
      : frontend_(frontend),
        backend_(backend),
        links_(links),
        federated_(!links.empty()),
        heartbeat_timeout_(common::millis_to_duration(config.heartbeat_timeout_ms)),
        pending_timeout_(common::millis_to_duration(config.pending_timeout_ms)),
        metrics_(metrics),
        dispatch_(frontend, backend, links, std::move(own_id), config.max_pending, metrics),
        tick_(common::millis_to_duration(config.heartbeat_interval_ms)),
        next_refresh_(common::deadline_after(heartbeat_timeout_)) {
    // The order fixes the indexes used later: frontend 0, backend 1, then the link sockets, then
    // their monitors. With two links the sockets are 2 and 3 and the monitors 4 and 5.
    items_.push_back({frontend_.handle(), 0, ZMQ_POLLIN, 0});
    items_.push_back({backend_.handle(), 0, ZMQ_POLLIN, 0});
    for (PeerLink& link : links_) items_.push_back({link.socket.handle(), 0, ZMQ_POLLIN, 0});
    for (PeerLink& link : links_) items_.push_back({link.events.handle(), 0, ZMQ_POLLIN, 0});
  }

  Result<void> run(const std::atomic<bool>& shutdown) {
    return run_until_shutdown(shutdown, [this] { return iterate(); });
  }

 private:
  // One message at most from each socket, then the tick when it is due.
  Result<void> iterate() {
    // The wait also takes account of the next output retry, so a client's waiting output need not
    // stay until the next tick.
    if (auto r = poll_items(items_, tick_.poll_wait(dispatch_.next_output_retry())); !r) return r;
    // Taking one message per socket keeps a busy socket from starving the others. What remains is
    // still readable at the next poll, which then returns at once.
    auto front = receive_ready(frontend_, items_[0], "frontend recv_multipart");
    if (!front) return std::unexpected(std::move(front.error()));
    if (*front) {
      if (auto r = on_frontend(**front); !r) return r;
    }
    auto back = receive_ready(backend_, items_[1], "backend recv_multipart");
    if (!back) return std::unexpected(std::move(back.error()));
    if (*back) {
      if (auto r = on_backend(**back); !r) return r;
    }
    for (std::size_t i = 0; i < links_.size(); ++i) {
      auto frames = receive_ready(links_[i].socket, items_[2 + i], "peer dealer recv_multipart");
      if (!frames) return std::unexpected(std::move(frames.error()));
      if (*frames) {
        if (auto r = on_link(i, **frames); !r) return r;
      }
    }
    on_link_events();
    // Read after the messages are handled, so the time they took counts towards the tick.
    const auto now = Clock::now();
    if (auto r = dispatch_.flush_output(now); !r) return r;
    if (tick_.due(now)) return tick(now);
    return {};
  }

  bool readable(std::size_t item) const { return (items_[item].revents & ZMQ_POLLIN) != 0; }

  Result<void> on_frontend(Frames& frames) {
    const auto request = parse_client_request(frames);
    if (!request) return {};
    return dispatch_.dispatch_request(*request);
  }

  Result<void> on_backend(Frames& frames) {
    const wire::BackendMessage message = wire::parse_backend_message(frames);
    const auto now = Clock::now();
    switch (message.type) {
      case wire::BackendMessage::Type::Reply:
        // The body frame is handed over by reference so that it can travel on without a copy.
        return dispatch_.deliver_reply(message, frames[wire::kReplyBodyFrame]);
      case wire::BackendMessage::Type::ReadyFed:
        // Without peers there is nobody to take a federated announcement from, so it is ignored.
        if (federated_) on_ready_fed(message, now);
        return {};
      case wire::BackendMessage::Type::Command:
        return on_command(message, now);
      case wire::BackendMessage::Type::Invalid:
        return {};
    }
    return {};
  }

  Result<void> on_command(const wire::BackendMessage& message, Clock::time_point now) {
    switch (message.command) {
      case wire::Command::Heartbeat:
        // A heartbeat only renews the sender's time; it changes no binding, so neither gauges nor
        // announcements need an update.
        registry().heartbeat(message.sender, now);
        return {};
      case wire::Command::Ready:
        // The name is made valid text here, since it goes on as a registry key, a metrics name and
        // an announcement to peers.
        on_ready(message.sender, common::utf8_lossy(message.service), now);
        return {};
      case wire::Command::Disconnect:
        return on_disconnect(message.sender, common::utf8_lossy(message.service));
    }
    return {};
  }

  // A peer's link identity, when this loop has peers; without them a
  // "fed/" identity is a worker like any other.
  std::optional<std::string> peer_of(std::string_view sender) const {
    if (!federated_) return std::nullopt;
    return parse_fed_broker_id(sender);
  }

  void on_ready(std::string_view sender, const std::string& service, Clock::time_point now) {
    if (auto peer = peer_of(sender)) {
      learn_peer_broker_id(links_, *peer);
      // A plain READY carries no origin or path, so the peer stands for all three: the broker
      // behind the link, the origin of the service and the whole path so far.
      registry().register_federated(sender, service, now, *peer, *peer, *peer);
    } else {
      // A worker that moves to another service leaves its old one: both
      // gauges change.
      const auto before = registry().services_of(sender);
      registry().register_local(sender, service, now);
      refresh_gauges(before);
    }
    refresh_gauge(service);
    sync();
  }

  void on_ready_fed(const wire::BackendMessage& message, Clock::time_point now) {
    const auto peer = peer_of(message.sender);
    if (!peer) return;
    const std::string hops = common::utf8_lossy(message.hops);
    // An announcement that has already passed through this broker is dropped. Taking it would make
    // the broker route requests for the service back towards itself.
    if (hop_contains(hops, own_id())) return;
    const std::string service = common::utf8_lossy(message.service);
    learn_peer_broker_id(links_, *peer);
    registry().register_federated(message.sender, service, now, *peer, common::utf8_lossy(message.origin), hops);
    refresh_gauge(service);
    sync();
  }

  // A local worker leaves altogether; a peer's link withdraws one service,
  // and its requests fail only when that was its last.
  Result<void> on_disconnect(std::string_view sender, const std::string& service) {
    if (peer_of(sender)) {
      registry().remove_service_binding(sender, service);
      refresh_gauge(service);
      // A link that still serves another service stays alive in the registry, and its outstanding
      // requests may yet be answered.
      if (!registry().is_alive(sender)) {
        if (auto r = dispatch_.reclaim_worker_inflight(sender); !r) return r;
      }
    } else {
      refresh_gauges(registry().remove(sender));
      // The worker is out of the registry before its requests are answered as lost, so nothing new
      // can be routed to it.
      if (auto r = dispatch_.reclaim_worker_inflight(sender); !r) return r;
    }
    sync();
    return {};
  }

  // A request a peer routes to this broker. Its path gains the peer (when
  // known) and this broker; one that has already passed here has come round
  // a loop and is refused.
  Result<void> on_link(std::size_t index, Frames& frames) {
    const auto request = wire::parse_request(frames);
    if (!request) return {};
    const std::string_view service = request->service;
    // Unlike the names in worker commands, a bad name here is not repaired: the request is dropped
    // without an answer, because dispatch requires valid, non-empty UTF-8.
    if (service.empty() || !common::utf8_valid(service)) return {};
    const auto corr = parse_corr_id(request->client);
    // A client field that is no correlation id is still accepted, as a request with an empty path.
    std::string hops = corr ? corr->path : std::string();
    const auto& peer = links_[index].peer_id;
    // The peer may already have put itself on the path, and is then not added twice. A request
    // with path a, arriving from b at c, goes on with a, b and c; if the path already named c it
    // is refused below.
    if (peer && !hop_contains(hops, *peer)) hops = extend_hops(hops, *peer);
    if (hop_contains(hops, own_id())) {
      dispatch_.answer_on_link(index, request->client, service, request->request_id, kNoWorker);
      return {};
    }
    // The request holds only views, so the path needs a named string that lives until the dispatch
    // call returns.
    const std::string path = extend_hops(hops, own_id());
    return dispatch_.dispatch_request(Request{request->client, service, request->request_id, request->body, path,
                                              index, false, &frames[wire::kBodyFrame]});
  }

  // A link that has (re)connected may face a peer that knows nothing of
  // this broker: it announces everything again at once.
  void on_link_events() {
    bool any = false;
    for (std::size_t i = 0; i < links_.size(); ++i) {
      // Monitors follow the link sockets in the poll list: with two links, that of link 1 is item
      // 5.
      if (!readable(2 + links_.size() + i)) continue;
      if (take_reconnected(links_[i])) {
        links_[i].reannounce = true;
        any = true;
      }
    }
    // One synchronisation after the scan serves all links marked in it.
    if (any) sync();
  }

  // The order matters: dead workers leave first, so that peers hear of the loss and the queued
  // requests below are not offered to them.
  Result<void> tick(Clock::time_point now) {
    std::vector<std::string> lost_services;
    const auto dead = registry().sweep_dead(now, heartbeat_timeout_, &lost_services);
    refresh_gauges(lost_services);
    for (const std::string& identity : dead) {
      // Covers peers' links as well as local workers, as both are known to the registry by
      // identity.
      if (auto r = dispatch_.reclaim_worker_inflight(identity); !r) return r;
    }
    if (federated_) {
      // A peer can also drop this broker's bindings while the connection
      // stays up (its sweep after lost heartbeats); heartbeats never rebind,
      // so every announcement is repeated once per heartbeat time-out.
      if (now >= next_refresh_) {
        for (PeerLink& link : links_) link.reannounce = true;
        // Counted from this tick and not from the old deadline, so a late tick is not followed by
        // a burst of refreshes. With a time-out of 5 s and a refresh at 5.3 s, the next is due at
        // 10.3 s.
        next_refresh_ = common::saturating_add(now, heartbeat_timeout_);
      }
      sync();
      send_peer_heartbeats(links_);
    }
    // Registering a worker does not itself offer it the queue; the requests that wait are tried
    // again here.
    if (auto r = dispatch_.retry_pending(now, pending_timeout_); !r) return r;
    if (auto r = dispatch_.expire_corr(now, pending_timeout_); !r) return r;
    // Reached only when all steps succeeded; a failed one has already returned and ends the loop.
    tick_.ran(now);
    return {};
  }

  void sync() {
    if (federated_) sync_all_advertisements(links_, registry(), own_id());
  }

  void refresh_gauge(std::string_view service) {
    if (metrics_ == nullptr) return;
    // The gauge is set to the registry's present count, not stepped up or down, so repeated calls
    // do no harm. Relaxed order is enough for a number that guards no other data.
    metrics_->counters(service)->workers.store(registry().worker_count(service), std::memory_order_relaxed);
  }

  void refresh_gauges(const std::vector<std::string>& services) {
    for (const std::string& service : services) refresh_gauge(service);
  }

  WorkerRegistry& registry() { return dispatch_.registry(); }
  const std::string& own_id() const { return dispatch_.own_id(); }

  zmq::socket_ref frontend_;
  zmq::socket_ref backend_;
  std::vector<PeerLink>& links_;
  const bool federated_;
  const std::chrono::milliseconds heartbeat_timeout_;
  const std::chrono::milliseconds pending_timeout_;
  ServiceMetrics* const metrics_;
  // Members are initialised in the order declared here, so the time-outs must stay above the
  // refresh deadline that is computed from one of them.
  Dispatch dispatch_;
  Tick tick_;
  Clock::time_point next_refresh_;
  std::vector<zmq_pollitem_t> items_;
};

}  // namespace

Result<void> run_service_loop(zmq::socket_ref frontend, zmq::socket_ref backend, std::vector<PeerLink>& links,
                              const ServiceBusConfig& config, std::string own_id, const std::atomic<bool>& shutdown,
                              ServiceMetrics* metrics) {
  // The temporary loop lives until run has returned, so its references to the caller's links and
  // sockets are used only during this call.
  return Loop(frontend, backend, links, config, std::move(own_id), metrics).run(shutdown);
}

}  // namespace korvane::broker::service_bus
