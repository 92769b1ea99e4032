#include "broker/service_bus/federation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "broker/action_bus/goals.hpp"
#include "broker/service_bus/advertise.hpp"
#include "broker/service_bus/dispatch.hpp"
#include "broker/service_bus/federation_ids.hpp"
#include "broker/service_bus/links.hpp"
#include "broker/service_bus/wire.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::broker::service_bus::bridge {
namespace {

using action_bus::goals::extend_hops;
using action_bus::goals::hop_contains;
using errors::Error;
using errors::Result;
using zmq_helpers::Frames;
using zmq_helpers::view;

constexpr auto kMaxPollWait = std::chrono::milliseconds(200);

// A frontend message read as a request, or nothing for one to drop.
std::optional<Request> parse_client_request(const Frames& frames) {
  if (frames.size() < 4) return std::nullopt;
  const bool is_req = frames.size() == 5 && frames[1].size() == 0;
  const std::size_t s = is_req ? 2 : 1;
  const std::string_view service = view(frames[s]);
  if (service.empty() || !common::utf8_valid(service)) return std::nullopt;
  return Request{view(frames[0]), service, view(frames[s + 1]), view(frames[s + 2]), {}, std::nullopt, is_req};
}

// A message, or none when the socket had nothing after all (EAGAIN).
Result<std::optional<Frames>> receive(zmq::socket_ref socket, const char* context) {
  auto frames = zmq_helpers::recv_multipart(socket, ZMQ_DONTWAIT);
  if (frames) return std::optional<Frames>(std::move(*frames));
  if (frames.error().zmq_errno() == EAGAIN) return std::optional<Frames>();
  return std::unexpected(Error::from(frames.error()).context(context));
}

class FederatedLoop {
 public:
  FederatedLoop(zmq::socket_ref frontend, zmq::socket_ref backend, std::vector<PeerLink>& links,
                const ServiceBusConfig& config, std::string own_id, ServiceMetrics* metrics)
      : frontend_(frontend),
        backend_(backend),
        links_(links),
        heartbeat_interval_(common::millis_to_duration(config.heartbeat_interval_ms)),
        heartbeat_timeout_(common::millis_to_duration(config.heartbeat_timeout_ms)),
        pending_timeout_(common::millis_to_duration(config.pending_timeout_ms)),
        metrics_(metrics),
        dispatch_(frontend, backend, links, std::move(own_id), config.max_pending, metrics),
        next_tick_(common::saturating_add(Clock::now(), heartbeat_interval_)),
        next_refresh_(common::saturating_add(Clock::now(), heartbeat_timeout_)) {
    items_.push_back({frontend_.handle(), 0, ZMQ_POLLIN, 0});
    items_.push_back({backend_.handle(), 0, ZMQ_POLLIN, 0});
    for (PeerLink& link : links_) items_.push_back({link.socket.handle(), 0, ZMQ_POLLIN, 0});
    for (PeerLink& link : links_) items_.push_back({link.events.handle(), 0, ZMQ_POLLIN, 0});
  }

  Result<void> run(const std::atomic<bool>& shutdown) {
    if (shutdown.load(std::memory_order_acquire)) return {};
    for (;;) {
      if (auto r = iterate(); !r) return r;
      if (shutdown.load(std::memory_order_acquire)) return {};
    }
  }

 private:
  // One message at most from each socket, then the tick when it is due.
  Result<void> iterate() {
    for (auto& item : items_) item.revents = 0;
    if (auto ready = zmq_helpers::poll(items_, poll_wait()); !ready) {
      return std::unexpected(Error::from(ready.error()).context("poll"));
    }
    if (readable(0)) {
      auto frames = receive(frontend_, "frontend recv_multipart");
      if (!frames) return std::unexpected(frames.error());
      if (*frames) {
        if (auto r = on_frontend(**frames); !r) return r;
      }
    }
    if (readable(1)) {
      auto frames = receive(backend_, "backend recv_multipart");
      if (!frames) return std::unexpected(frames.error());
      if (*frames) {
        if (auto r = on_backend(**frames); !r) return r;
      }
    }
    for (std::size_t i = 0; i < links_.size(); ++i) {
      if (!readable(2 + i)) continue;
      auto frames = receive(links_[i].socket, "peer dealer recv_multipart");
      if (!frames) return std::unexpected(frames.error());
      if (*frames) {
        if (auto r = on_link(i, **frames); !r) return r;
      }
    }
    on_link_events();
    if (Clock::now() >= next_tick_) return tick();
    return {};
  }

  bool readable(std::size_t item) const { return (items_[item].revents & ZMQ_POLLIN) != 0; }

  std::chrono::milliseconds poll_wait() const {
    const auto now = Clock::now();
    if (now >= next_tick_) return std::chrono::milliseconds(0);
    return std::min(std::chrono::duration_cast<std::chrono::milliseconds>(next_tick_ - now), kMaxPollWait);
  }

  Result<void> on_frontend(const Frames& frames) {
    const auto request = parse_client_request(frames);
    if (!request) return {};
    return dispatch_.dispatch_request(*request);
  }

  Result<void> on_backend(const Frames& frames) {
    const std::string_view sender = view(frames[0]);
    const auto now = Clock::now();
    if (frames.size() == 5) {
      if (view(frames[1]) == "READY_FED") {
        on_ready_fed(sender, frames, now);
        return {};
      }
      return dispatch_.deliver_reply(frames);
    }
    if (frames.size() != 3) return {};
    const std::string_view command = view(frames[1]);
    if (command == "HEARTBEAT") {
      registry().heartbeat(sender, now);
    } else if (command == "READY") {
      on_ready(sender, common::utf8_lossy(view(frames[2])), now);
    } else if (command == "DISCONNECT") {
      return on_disconnect(sender, common::utf8_lossy(view(frames[2])));
    }
    return {};
  }

  void on_ready(std::string_view sender, const std::string& service, Clock::time_point now) {
    if (auto peer = parse_fed_broker_id(sender)) {
      learn_peer_broker_id(links_, *peer);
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

  void on_ready_fed(std::string_view sender, const Frames& frames, Clock::time_point now) {
    const auto peer = parse_fed_broker_id(sender);
    if (!peer) return;
    const std::string hops = common::utf8_lossy(view(frames[4]));
    if (hop_contains(hops, own_id())) return;
    const std::string service = common::utf8_lossy(view(frames[2]));
    learn_peer_broker_id(links_, *peer);
    registry().register_federated(sender, service, now, *peer, common::utf8_lossy(view(frames[3])), hops);
    refresh_gauge(service);
    sync();
  }

  // A local worker leaves altogether; a peer's link withdraws one service,
  // and its requests fail only when that was its last.
  Result<void> on_disconnect(std::string_view sender, const std::string& service) {
    if (is_fed_identity(sender)) {
      registry().remove_service_binding(sender, service);
      refresh_gauge(service);
      if (!registry().is_alive(sender)) {
        if (auto r = dispatch_.reclaim_worker_inflight(sender); !r) return r;
      }
    } else {
      const auto services = registry().services_of(sender);
      registry().remove(sender);
      refresh_gauges(services);
      if (auto r = dispatch_.reclaim_worker_inflight(sender); !r) return r;
    }
    sync();
    return {};
  }

  // A request a peer routes to this broker. Its path gains the peer (when
  // known) and this broker; one that has already passed here has come round
  // a loop and is refused.
  Result<void> on_link(std::size_t index, const Frames& frames) {
    if (frames.size() != 4) return {};
    const std::string_view first = view(frames[0]);
    const std::string_view service = view(frames[1]);
    if (service.empty() || !common::utf8_valid(service)) return {};
    const auto corr = parse_corr_id(first);
    std::string hops = corr ? corr->path : std::string();
    const auto& peer = links_[index].peer_id;
    if (peer && !hop_contains(hops, *peer)) hops = extend_hops(hops, *peer);
    if (hop_contains(hops, own_id())) {
      const std::string body = broker::wire::build_error_body("NO_WORKER", service);
      const std::string_view parts[] = {first, service, view(frames[2]), body};
      (void)send_on_link(links_[index], parts);
      return {};
    }
    const std::string path = extend_hops(hops, own_id());
    return dispatch_.dispatch_request(Request{first, service, view(frames[2]), view(frames[3]), path, index, false});
  }

  // A link that has (re)connected may face a peer that knows nothing of
  // this broker: it announces everything again at once.
  void on_link_events() {
    bool any = false;
    for (std::size_t i = 0; i < links_.size(); ++i) {
      if (!readable(2 + links_.size() + i)) continue;
      if (take_reconnected(links_[i])) {
        links_[i].reannounce = true;
        any = true;
      }
    }
    if (any) sync();
  }

  Result<void> tick() {
    const auto now = Clock::now();
    std::vector<std::string> lost_services;
    const auto dead = registry().sweep_dead(now, heartbeat_timeout_, &lost_services);
    refresh_gauges(lost_services);
    for (const std::string& identity : dead) {
      if (auto r = dispatch_.reclaim_worker_inflight(identity); !r) return r;
    }
    // A peer can also drop this broker's bindings while the connection
    // stays up (its sweep after lost heartbeats); heartbeats never rebind,
    // so every announcement is repeated once per heartbeat time-out.
    if (now >= next_refresh_) {
      for (PeerLink& link : links_) link.reannounce = true;
      next_refresh_ = common::saturating_add(now, heartbeat_timeout_);
    }
    sync();
    send_peer_heartbeats(links_);
    if (auto r = dispatch_.retry_pending(now, pending_timeout_); !r) return r;
    if (auto r = dispatch_.expire_corr(now, pending_timeout_); !r) return r;
    next_tick_ = common::saturating_add(now, heartbeat_interval_);
    return {};
  }

  void sync() { sync_all_advertisements(links_, registry(), own_id()); }

  void refresh_gauge(std::string_view service) {
    if (metrics_ == nullptr) return;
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
  const std::chrono::milliseconds heartbeat_interval_;
  const std::chrono::milliseconds heartbeat_timeout_;
  const std::chrono::milliseconds pending_timeout_;
  ServiceMetrics* const metrics_;
  Dispatch dispatch_;
  std::vector<zmq_pollitem_t> items_;
  Clock::time_point next_tick_;
  Clock::time_point next_refresh_;
};

Result<std::vector<PeerLink>> connect_peers(zmq::context_t& context, const ServiceBusConfig& config,
                                            const std::string& own_id) {
  std::vector<PeerLink> links;
  links.reserve(config.peers.size());
  for (const ServicePeer& peer : config.peers) {
    auto link = connect_peer(context, peer.endpoint, own_id, peer.broker_id,
                             std::max(config.snd_hwm, kMinFederatedHwm), std::max(config.rcv_hwm, kMinFederatedHwm));
    if (!link) return std::unexpected(link.error());
    links.push_back(std::move(*link));
  }
  return links;
}

void print_notice(const std::string& own_id, std::size_t peers) {
  fmt::print(stdout, "service_bus_broker federation enabled\n  broker_id: {}\n  peers: {}\n", own_id, peers);
  std::fflush(stdout);
}

}  // namespace

Result<void> run_federated(const std::shared_ptr<zmq::context_t>& context, zmq::socket_t frontend,
                           zmq::socket_t backend, const ServiceBusConfig& config, const std::atomic<bool>& shutdown,
                           const std::shared_ptr<ServiceMetrics>& metrics) {
  const std::string own_id = config.broker_id.empty() ? common::uuid_v4_hyphenated() : config.broker_id;
  Result<void> outcome;
  if (auto links = connect_peers(*context, config, own_id); !links) {
    outcome = std::unexpected(links.error());
  } else {
    print_notice(own_id, links->size());
    outcome = FederatedLoop(frontend, backend, *links, config, own_id, metrics.get()).run(shutdown);
    // Links first, then the broker's own sockets; linger 0 drops what they
    // still hold.
    links->clear();
  }
  // Closed here on every path, so the context is never left waiting on them.
  backend.close();
  frontend.close();
  return outcome;
}

}  // namespace korvane::broker::service_bus::bridge
