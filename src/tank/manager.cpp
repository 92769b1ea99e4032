/*
 * Ties the life of one simulation to a map from session id to the time of its last sign of life.
 * begin_acquire(), heartbeat(), release() and status() lock mu_, read the settings' clock once and
 * sweep with that time, so one call judges all sessions by the same instant. A simulation that is
 * swept out goes through retire_locked() to the Reaper, which has a mutex of its own; shutdown()
 * takes the simulation out itself and then drains the Reaper.
 */
#include "tank/manager.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "common/thread_name.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace korvane::tank {

std::shared_ptr<TankManager> TankManager::create(TankEndpoints endpoints, TankManagerSettings settings) {
  return std::shared_ptr<TankManager>(new TankManager(std::move(endpoints), std::move(settings)));
}

TankManager::~TankManager() { shutdown(); }

std::expected<TankSession, errors::BusError> TankManager::acquire() {
  auto acquisition = begin_acquire();
  if (!acquisition) return std::unexpected(std::move(acquisition.error()));
  (void)acquisition->ready->wait_until(acquisition->ready_by);
  return std::move(acquisition->session);
}

std::expected<TankAcquisition, errors::BusError> TankManager::begin_acquire() {
  TankAcquisition acquisition{{common::uuid_v4_hyphenated(), settings_.lease, 0}, nullptr, {}};
  std::lock_guard lock(mu_);
  const auto now = settings_.now();
  sweep_locked(inner_, now);
  if (inner_.shut_down) return std::unexpected(errors::BusError::protocol("tank demo is shut down"));
  if (!inner_.tank) {
    // Started under the lock, so two acquisitions at once cannot start two simulations. On failure
    // no session has been recorded yet.
    auto started = settings_.start_tank(endpoints_);
    if (!started) return std::unexpected(errors::BusError::protocol(fmt::format("spawn tank: {}", started.error())));
    inner_.tank.emplace(std::move(*started));
    inner_.idle_deadline.reset();
  }
  // Sharing the flag keeps it alive for the waiting caller even if the simulation is retired
  // meanwhile.
  acquisition.ready = inner_.tank->ready;
  inner_.sessions.emplace(acquisition.session.session_id, now);
  acquisition.session.viewers = inner_.sessions.size();
  acquisition.ready_by = common::deadline_after(settings_.ready_wait);
  return acquisition;
}

std::expected<TankSession, errors::BusError> TankManager::heartbeat(std::string_view session_id) {
  std::lock_guard lock(mu_);
  const auto now = settings_.now();
  // Sweeping before the lookup keeps a late heartbeat from reviving an expired session.
  sweep_locked(inner_, now);
  const auto found = inner_.sessions.find(session_id);
  if (found == inner_.sessions.end()) {
    return std::unexpected(errors::BusError::protocol(fmt::format("tank session not found: {}", session_id)));
  }
  found->second = now;
  return TankSession{std::string(session_id), settings_.lease, inner_.sessions.size()};
}

TankStatus TankManager::release(std::string_view session_id) {
  std::lock_guard lock(mu_);
  const auto now = settings_.now();
  const auto found = inner_.sessions.find(session_id);
  // Only the release of a session that was held starts the grace: an
  // unknown id must not keep a tank running without any session.
  if (found != inner_.sessions.end()) {
    inner_.sessions.erase(found);
    if (inner_.sessions.empty()) inner_.idle_deadline = common::saturating_add(now, settings_.idle_grace);
  }
  sweep_locked(inner_, now);
  return status_locked(inner_);
}

TankStatus TankManager::status() {
  std::lock_guard lock(mu_);
  sweep_locked(inner_, settings_.now());
  return status_locked(inner_);
}

void TankManager::shutdown() {
  std::optional<TankHandle> tank;
  {
    std::lock_guard lock(mu_);
    inner_.shut_down = true;
    inner_.sessions.clear();
    inner_.idle_deadline.reset();
    tank = std::exchange(inner_.tank, std::nullopt);
  }
  // Joined without mu_, so a status() call is not held up by the wait. shut_down was set in the
  // same locked block that took the simulation out, so no other can start in between.
  if (tank) {
    tank->request_stop();
    tank->join();
  }
  reaper_.drain();
}

void TankManager::sweep_locked(Inner& inner, Clock::time_point now) {
  // A session exactly as old as the lease stays; it goes once it is older.
  std::erase_if(inner.sessions, [&](const auto& entry) { return now - entry.second > settings_.lease; });
  // A simulation that ended by itself is no longer running; the next
  // acquisition starts a new one.
  if (inner.tank && inner.tank->has_finished()) {
    retire_locked(inner);
    inner.idle_deadline.reset();
  }
  if (!inner.sessions.empty()) {
    inner.idle_deadline.reset();
    return;
  }
  if (!inner.idle_deadline) {
    // The grace starts at the sweep that finds no session, not when the last one expired. With a
    // lease of 15 s, a grace of 2 s, the last heartbeat at 0 s and the next request at 40 s, the
    // deadline becomes 42 s, and a request from then on stops the simulation.
    if (inner.tank) inner.idle_deadline = common::saturating_add(now, settings_.idle_grace);
    return;
  }
  if (now >= *inner.idle_deadline && inner.tank) {
    retire_locked(inner);
    inner.idle_deadline.reset();
  }
}

void TankManager::retire_locked(Inner& inner) {
  inner.tank->request_stop();
  reaper_.adopt(std::move(*inner.tank));
  // A moved-from optional still holds a value, so without the reset the status would go on
  // reporting a running simulation.
  inner.tank.reset();
}

TankStatus TankManager::status_locked(const Inner& inner) const {
  return TankStatus{inner.sessions.size(), inner.tank.has_value()};
}

// --- Reaper ------------------------------------------------------------------------

TankManager::Reaper::~Reaper() { drain(); }

void TankManager::Reaper::adopt(TankHandle tank) {
  std::unique_lock lock(mu_);
  if (!draining_ && !thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to hand it to: joined below, like during a drain.
    }
  }
  // During a drain the thread may already have found its queue empty and left, so the handle is
  // joined here instead of queued.
  if (draining_ || !thread_.joinable()) {
    lock.unlock();
    tank.join();
    return;
  }
  queue_.push_back(std::move(tank));
  lock.unlock();
  cv_.notify_one();
}

void TankManager::Reaper::drain() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    // Moved out so that the join below runs without mu_, which run() needs to work through its
    // queue.
    thread = std::move(thread_);
  }
  cv_.notify_one();
  // The thread leaves once its queue is empty.
  if (thread.joinable()) thread.join();
  std::lock_guard lock(mu_);
  draining_ = false;
}

void TankManager::Reaper::run() {
  common::set_current_thread_name("korv-tank-reap");
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return draining_ || !queue_.empty(); });
    // The wait ends with an empty queue only during a drain, so handles still queued are joined
    // before the thread leaves.
    if (queue_.empty()) return;
    TankHandle tank = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    tank.join();
    lock.lock();
  }
}

}  // namespace korvane::tank
