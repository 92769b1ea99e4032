// WorkerRegistry: which backend identity serves which service or action,
// when each was last heard from, and who gets the next request or goal.
// Local workers (a "READY" on this broker's backend) always win over
// federated bindings (a peer broker's link identity advertising a service);
// among the candidates the choice is round robin in binding order, blind to
// load. The service and the action broker loops each own one; it keeps
// state only and never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace korvane::broker {

struct LocalSource {
  bool operator==(const LocalSource&) const = default;
};

// A service reached over a federation link: `peer_id` advertised it, `origin`
// is the broker whose own worker serves it, `hops` the advertisement's path.
struct FederatedSource {
  std::string peer_id;
  std::string origin;
  std::string hops;

  bool operator==(const FederatedSource&) const = default;
};

using WorkerSource = std::variant<LocalSource, FederatedSource>;

struct WorkerInfo {
  std::string identity;
  WorkerSource source;

  bool is_local() const { return std::holds_alternative<LocalSource>(source); }
  bool operator==(const WorkerInfo&) const = default;
};

class WorkerRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using Map = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
  using Set = std::unordered_set<std::string, StringHash, std::equal_to<>>;

  // Binds a local worker to `service` alone: any earlier binding of the
  // identity is dropped first, so it goes to the end of the list, even when
  // it was bound to `service` already.
  void register_local(std::string_view identity, std::string_view service, Clock::time_point now);
  // Binds (or re-binds, at the end of the list) one advertised service of a
  // federation identity; its other bindings stay.
  void register_federated(std::string_view identity, std::string_view service, Clock::time_point now,
                          std::string_view peer_id, std::string_view origin, std::string_view hops);
  // Refreshes a bound identity; never creates a binding.
  void heartbeat(std::string_view identity, Clock::time_point now);
  // Forgets the identity; returns the services it was bound to.
  std::vector<std::string> remove(std::string_view identity);
  void remove_service_binding(std::string_view identity, std::string_view service);

  bool is_alive(std::string_view identity) const;
  // Whether the identity holds a federated binding (it is a peer's link).
  bool is_federated(std::string_view identity) const;
  std::vector<std::string> services_of(std::string_view identity) const;
  std::uint64_t worker_count(std::string_view service) const;

  // Removes and returns every identity silent for strictly longer than
  // `timeout`. The services they were bound to are appended to
  // `lost_services` when given, for the caller's gauges.
  std::vector<std::string> sweep_dead(Clock::time_point now, std::chrono::milliseconds timeout,
                                      std::vector<std::string>* lost_services = nullptr);

  std::optional<std::string> select_worker(std::string_view service);
  // As select_worker, but a federated binding qualifies only when neither its
  // peer nor its origin is on `path` (local bindings are never excluded).
  std::optional<std::string> select_worker_avoiding_hops(std::string_view service, std::string_view path);

  // Every service's bindings in binding order, for the advertisements.
  const Map<std::vector<WorkerInfo>>& workers() const { return workers_; }
  // Whether `service` has a round-robin position among its local workers.
  bool has_cursor(std::string_view service) const { return local_cursors_.contains(service); }

 private:
  void bind(std::string_view identity, std::string_view service, Clock::time_point now, WorkerSource source);
  void unlist(std::string_view identity, std::string_view service);
  std::optional<std::string> choose(std::string_view service, const std::string_view* avoid_path);

  Map<std::vector<WorkerInfo>> workers_;
  Map<Set> worker_services_;
  Map<Clock::time_point> last_seen_;
  Map<std::uint64_t> local_cursors_;
  Map<std::uint64_t> remote_cursors_;
};

}  // namespace korvane::broker

namespace korvane::broker::service_bus {
using broker::FederatedSource;
using broker::LocalSource;
using broker::WorkerInfo;
using broker::WorkerRegistry;
using broker::WorkerSource;
}  // namespace korvane::broker::service_bus

namespace korvane::broker::action_bus {
using broker::WorkerRegistry;
}  // namespace korvane::broker::action_bus
