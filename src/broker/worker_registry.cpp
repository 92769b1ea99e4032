/*
 * Tracks workers in two directions, service to bindings and identity to services, with one
 * last-seen time per identity. Registering drops the old binding and then adds the new one through
 * bind(); removal and the sweep undo both directions through unlist(). An identity has a last-seen
 * time exactly while it is bound to some service, and sweep_dead() relies on that. Selection reads
 * the bindings of one service and moves its round-robin cursor.
 */
#include "broker/worker_registry.hpp"

#include <algorithm>

#include "broker/hop_path.hpp"
#include "common/time.hpp"

namespace korvane::broker {


void WorkerRegistry::register_local(std::string_view identity, std::string_view service, Clock::time_point now) {
  remove(identity);
  bind(identity, service, now, LocalSource{});
}

void WorkerRegistry::register_federated(std::string_view identity, std::string_view service, Clock::time_point now,
                                        std::string_view peer_id, std::string_view origin, std::string_view hops) {
  // Drops the old binding of this pair first, since bind() appends without looking for duplicates;
  // a second entry would give the peer two turns per round.
  remove_service_binding(identity, service);
  bind(identity, service, now, FederatedSource{std::string(peer_id), std::string(origin), std::string(hops)});
}

void WorkerRegistry::bind(std::string_view identity, std::string_view service, Clock::time_point now,
                          WorkerSource source) {
  auto services = worker_services_.find(identity);
  if (services == worker_services_.end()) services = worker_services_.emplace(std::string(identity), Set{}).first;
  services->second.emplace(service);
  // The time belongs to the identity, so binding one service refreshes the others it holds.
  last_seen_.insert_or_assign(std::string(identity), now);
  auto list = workers_.find(service);
  if (list == workers_.end()) list = workers_.emplace(std::string(service), std::vector<WorkerInfo>{}).first;
  list->second.push_back(WorkerInfo{std::string(identity), std::move(source)});
}

// Clears the service's side only; the callers update worker_services_ and last_seen_ themselves.
void WorkerRegistry::unlist(std::string_view identity, std::string_view service) {
  auto list = workers_.find(service);
  if (list == workers_.end()) return;
  std::erase_if(list->second, [&](const WorkerInfo& w) { return w.identity == identity; });
  if (!list->second.empty()) return;
  // The cursors go with the last binding, so a service that comes back starts again at its first
  // worker.
  workers_.erase(list);
  if (auto c = local_cursors_.find(service); c != local_cursors_.end()) local_cursors_.erase(c);
  if (auto c = remote_cursors_.find(service); c != remote_cursors_.end()) remote_cursors_.erase(c);
}

void WorkerRegistry::heartbeat(std::string_view identity, Clock::time_point now) {
  if (!worker_services_.contains(identity)) return;
  if (auto seen = last_seen_.find(identity); seen != last_seen_.end()) seen->second = now;
}

std::vector<std::string> WorkerRegistry::remove(std::string_view identity) {
  auto services = worker_services_.find(identity);
  if (services == worker_services_.end()) return {};
  // The set is moved out before its entry is erased, because the loop below and the result still
  // need the names.
  Set bound = std::move(services->second);
  worker_services_.erase(services);
  if (auto seen = last_seen_.find(identity); seen != last_seen_.end()) last_seen_.erase(seen);
  for (const std::string& service : bound) unlist(identity, service);
  return {bound.begin(), bound.end()};
}

void WorkerRegistry::remove_service_binding(std::string_view identity, std::string_view service) {
  unlist(identity, service);
  auto services = worker_services_.find(identity);
  if (services == worker_services_.end()) return;
  if (auto s = services->second.find(service); s != services->second.end()) services->second.erase(s);
  if (!services->second.empty()) return;
  // An identity without services is forgotten altogether, so is_alive() turns false and the sweep
  // no longer sees it.
  worker_services_.erase(services);
  if (auto seen = last_seen_.find(identity); seen != last_seen_.end()) last_seen_.erase(seen);
}

bool WorkerRegistry::is_alive(std::string_view identity) const { return worker_services_.contains(identity); }

bool WorkerRegistry::is_federated(std::string_view identity) const {
  auto services = worker_services_.find(identity);
  if (services == worker_services_.end() || services->second.empty()) return false;
  // Looks at one service of the identity, whichever the set yields first, so the answer holds for
  // all of them only while its bindings are of one kind.
  auto list = workers_.find(*services->second.begin());
  if (list == workers_.end()) return false;
  return std::any_of(list->second.begin(), list->second.end(),
                     [&](const WorkerInfo& w) { return w.identity == identity && !w.is_local(); });
}

std::vector<std::string> WorkerRegistry::services_of(std::string_view identity) const {
  auto services = worker_services_.find(identity);
  if (services == worker_services_.end()) return {};
  return {services->second.begin(), services->second.end()};
}

std::uint64_t WorkerRegistry::worker_count(std::string_view service) const {
  auto list = workers_.find(service);
  return list == workers_.end() ? 0 : list->second.size();
}

std::vector<std::string> WorkerRegistry::sweep_dead(Clock::time_point now, std::chrono::milliseconds timeout,
                                                    std::vector<std::string>* lost_services) {
  // Collected first and removed afterwards, because remove() erases from last_seen_ and would
  // invalidate the iterator of this loop.
  std::vector<std::string> dead;
  for (const auto& [identity, seen] : last_seen_) {
    if (common::has_expired(seen, timeout, now)) dead.push_back(identity);
  }
  for (const std::string& identity : dead) {
    if (lost_services != nullptr) {
      // Must be read before remove() forgets the services. A service that lost two workers is
      // appended twice.
      auto services = worker_services_.find(identity);
      lost_services->insert(lost_services->end(), services->second.begin(), services->second.end());
    }
    remove(identity);
  }
  return dead;
}

std::optional<std::string> WorkerRegistry::select_worker(std::string_view service) { return choose(service, nullptr); }

std::optional<std::string> WorkerRegistry::select_worker_avoiding_hops(std::string_view service,
                                                                       std::string_view path) {
  return choose(service, &path);
}

std::optional<std::string> WorkerRegistry::choose(std::string_view service, const std::string_view* avoid_path) {
  auto list = workers_.find(service);
  if (list == workers_.end()) return std::nullopt;
  const std::vector<WorkerInfo>& bindings = list->second;

  // Local bindings are the candidates while there is one; otherwise the
  // federated ones, less those whose peer or origin the request has passed.
  const bool local = std::any_of(bindings.begin(), bindings.end(), [](const WorkerInfo& w) { return w.is_local(); });
  auto is_candidate = [&](const WorkerInfo& w) {
    if (local) return w.is_local();
    if (avoid_path == nullptr) return true;
    // Reached only when no binding is local, so the variant holds a FederatedSource and std::get
    // cannot throw.
    const auto& fed = std::get<FederatedSource>(w.source);
    return !hop_contains(*avoid_path, fed.peer_id) && !hop_contains(*avoid_path, fed.origin);
  };
  const auto n = static_cast<std::uint64_t>(std::count_if(bindings.begin(), bindings.end(), is_candidate));
  if (n == 0) return std::nullopt;

  // Separate cursors keep the local turn order unmoved while federated bindings serve.
  auto& cursors = local ? local_cursors_ : remote_cursors_;
  auto cursor = cursors.find(service);
  if (cursor == cursors.end()) cursor = cursors.emplace(std::string(service), 0).first;
  // n can differ from the last call, as bindings come and go and the path excludes some, so the
  // cursor is reduced again. A stored 2 with n = 2 picks 0 and stores 1.
  std::uint64_t pick = cursor->second % n;
  cursor->second = (cursor->second + 1) % n;
  for (const WorkerInfo& w : bindings) {
    // Only candidates lower pick. With pick = 1 and the bindings A (excluded), B and C, A is
    // skipped, B lowers pick to 0 and C is returned.
    if (is_candidate(w) && pick-- == 0) return w.identity;
  }
  return std::nullopt;
}

}  // namespace korvane::broker
