/*
 * Keeps a node's topic types and weak references to its topology guards, and posts them again on
 * request or periodically. The remember and update calls only change state under the mutex. Both
 * background threads go through `restore_now()`, which copies that state under the lock and posts
 * from the copy. The keep-alive thread holds the ledger weakly and a restore thread holds it
 * strongly, so a restore under way finishes even if the owner lets go.
 */
#include "runtime/control_plane_ledger.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "common/thread_name.hpp"
#include "runtime/control_plane.hpp"
#include "runtime/topic_type_register.hpp"

namespace korvane::runtime {

namespace {

std::optional<std::string> trimmed_frontend(const std::optional<std::string>& frontend) {
  if (!frontend) return std::nullopt;
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = frontend->find_first_not_of(kSpace);
  if (first == std::string::npos) return std::nullopt;
  const auto last = frontend->find_last_not_of(kSpace);
  // For "  ab " first is 2 and last is 3, giving length 2. A blank string has already returned, so
  // last is a valid index here.
  return frontend->substr(first, last - first + 1);
}

// Threads of the ledger are detached and best effort: one that cannot start
// is skipped, one that throws simply ends.
template <class Body>
void spawn_detached(const char* name, Body body) {
  try {
    std::thread([name, body = std::move(body)]() mutable {
      common::set_current_thread_name(name);
      // An exception leaving a thread's function would end the process, so it stops here. The
      // outer try covers only a thread that cannot start.
      try {
        body();
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

ControlPlaneLedger::ControlPlaneLedger() : stop_(std::make_shared<TopologyEndpointGuard::StopFlag>()) {}

std::shared_ptr<ControlPlaneLedger> ControlPlaneLedger::create() {
  // The constructor is private, which rules out `make_shared`. A shared owner is needed because
  // both thread starters call `weak_from_this()` or `shared_from_this()`.
  return std::shared_ptr<ControlPlaneLedger>(new ControlPlaneLedger());
}

ControlPlaneLedger::~ControlPlaneLedger() { stop_->raise(); }

void ControlPlaneLedger::update_endpoints(std::optional<std::string> service_frontend, std::string host,
                                          std::string transport) {
  std::lock_guard lock(mu_);
  endpoints_.service_frontend = trimmed_frontend(service_frontend);
  endpoints_.host = std::move(host);
  endpoints_.transport = std::move(transport);
}

// The caller must hold `mu_`.
void ControlPlaneLedger::prune_guards_locked() {
  std::erase_if(guards_, [](const std::weak_ptr<TopologyEndpointGuard>& guard) { return guard.expired(); });
}

void ControlPlaneLedger::remember_topology(const std::shared_ptr<TopologyEndpointGuard>& guard) {
  std::lock_guard lock(mu_);
  prune_guards_locked();
  guards_.push_back(guard);
}

void ControlPlaneLedger::remember_topic_type(std::string topic, std::string type_name) {
  {
    std::lock_guard lock(mu_);
    topic_types_.insert_or_assign(std::move(topic), std::move(type_name));
    // Tested and set under the lock, so two threads remembering their first topics at once start
    // one keep-alive thread between them.
    if (keep_alive_started_) return;
    keep_alive_started_ = true;
  }
  start_keep_alive();
}

void ControlPlaneLedger::start_keep_alive() {
  // The thread holds the ledger only weakly, so a released ledger ends it;
  // the stop flag wakes it at once instead of at its next tick.
  spawn_detached("korv-meta-refresh", [weak = weak_from_this(), stop = stop_] {
    // The interval is read anew for each wait, so a changed timing takes effect from the next
    // round.
    while (!stop->wait_for(control_plane::timing().refresh_interval)) {
      // This strong reference lasts for one round only. If it turns out to be the last, the
      // destructor runs on this thread and raises the flag, and the next wait ends the loop.
      const auto ledger = weak.lock();
      if (!ledger) return;
      ledger->restore_now();
    }
  });
}

void ControlPlaneLedger::restore() {
  spawn_detached("korv-meta-restore", [ledger = shared_from_this()] { ledger->restore_now(); });
}

void ControlPlaneLedger::restore_now() {
  std::vector<std::shared_ptr<TopologyEndpointGuard>> guards;
  Endpoints endpoints;
  std::map<std::string, std::string> topic_types;
  {
    std::lock_guard lock(mu_);
    prune_guards_locked();
    for (const auto& weak : guards_) {
      // Holding the guards strongly keeps them alive through the posts below, after the lock is
      // gone.
      if (auto guard = weak.lock()) guards.push_back(std::move(guard));
    }
    endpoints = endpoints_;
    topic_types = topic_types_;
  }
  for (const auto& [topic, type_name] : topic_types) {
    topic_type_register::register_topic_type(endpoints.service_frontend, endpoints.host, endpoints.transport, topic,
                                             type_name);
  }
  for (const auto& guard : guards) {
    // Checked just before each post, so a guard stopped while earlier posts were waiting is not
    // registered again.
    if (guard->endpoint().empty() || guard->stopped()) continue;
    topology_register::post_register(guard->endpoint(), guard->endpoint_id(), guard->node_name(), guard->kind(),
                                     guard->topic());
  }
  // Releasing `guards` here may drop the last reference of a guard whose
  // other holders let go meanwhile; its unregistration then runs on this thread.
}

ControlPlaneLedger::Endpoints ControlPlaneLedger::endpoints() const {
  std::lock_guard lock(mu_);
  return endpoints_;
}

std::map<std::string, std::string> ControlPlaneLedger::topic_types() const {
  std::lock_guard lock(mu_);
  return topic_types_;
}

std::vector<std::shared_ptr<TopologyEndpointGuard>> ControlPlaneLedger::guards() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<TopologyEndpointGuard>> live;
  for (const auto& weak : guards_) {
    if (auto guard = weak.lock()) live.push_back(std::move(guard));
  }
  return live;
}

}  // namespace korvane::runtime
