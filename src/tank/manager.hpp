// TankManager: leases on the demo tank. A console viewer acquires a session
// and keeps it alive with heartbeats; the manager starts the simulation with
// the first session, keeps it while any session lives and stops it once the
// idle grace (2 s) has passed without one. There is no timer: every
// operation first sweeps, expiring sessions older than the lease (15 s) and
// stopping an idle or ended simulation, so both happen at the next request.
//
// Operations hold the manager's lock for their whole body but never wait on
// a thread under it: a stopped simulation is joined by the manager's reaper
// thread, so that the HTTP threads that call status, heartbeat and release
// never wait for a simulation to wind down. After shutdown (and in the
// destructor) no simulation runs and none can be started any more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "errors/bus_error.hpp"
#include "tank/endpoints.hpp"
#include "tank/tank_handle.hpp"

namespace korvane::tank {

struct TankSession {
  std::string session_id;
  std::chrono::milliseconds lease;
  std::uint64_t viewers = 0;
};

// An acquisition whose session is held, before its wait for the
// simulation: the simulation is ready once `ready` is raised, and the wait
// ends by `ready_by` either way.
struct TankAcquisition {
  TankSession session;
  std::shared_ptr<ReadyFlag> ready;
  std::chrono::steady_clock::time_point ready_by;
};

struct TankStatus {
  std::uint64_t viewers = 0;
  bool running = false;

  bool operator==(const TankStatus&) const = default;
};

struct TankManagerSettings {
  using Clock = std::chrono::steady_clock;
  using Starter = std::function<std::expected<TankHandle, std::string>(const TankEndpoints&)>;

  std::chrono::milliseconds lease{15000};
  std::chrono::milliseconds idle_grace{2000};
  // How long an acquisition waits for a new simulation's first pose.
  std::chrono::milliseconds ready_wait{2000};
  // The clock of leases and the idle deadline (the ready wait is real time).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  Starter start_tank = [](const TankEndpoints& endpoints) { return TankHandle::start(endpoints); };
};

class TankManager {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<TankManager> create(TankEndpoints endpoints, TankManagerSettings settings = {});

  TankManager(const TankManager&) = delete;
  TankManager& operator=(const TankManager&) = delete;
  // shutdown(), so that no simulation thread outlives the manager.
  ~TankManager();

  // Adds a new session, starting the simulation when none runs, then waits
  // up to the ready wait for it to publish (the session is returned either
  // way). Fails with Protocol "spawn tank: {}" when the thread cannot be
  // started, and once the manager is shut down.
  std::expected<TankSession, errors::BusError> acquire();
  // acquire() without the wait, for callers that must not hold a thread
  // while they wait.
  std::expected<TankAcquisition, errors::BusError> begin_acquire();
  // Protocol "tank session not found: {}" for an unknown or expired id.
  std::expected<TankSession, errors::BusError> heartbeat(std::string_view session_id);
  // An unknown id is no error.
  TankStatus release(std::string_view session_id);
  TankStatus status();
  // Forgets every session, stops the simulation and waits for every
  // simulation thread to end (not holding the lock). Later acquisitions fail.
  void shutdown();

  std::chrono::milliseconds lease() const { return settings_.lease; }

 private:
  struct Inner {
    std::map<std::string, Clock::time_point, std::less<>> sessions;
    std::optional<TankHandle> tank;
    std::optional<Clock::time_point> idle_deadline;
    bool shut_down = false;
  };

  // Joins stopped simulations on a thread of its own.
  class Reaper {
   public:
    ~Reaper();
    void adopt(TankHandle tank);
    // Joins what it holds and its own thread.
    void drain();

   private:
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<TankHandle> queue_;
    std::thread thread_;
    bool draining_ = false;
  };

  TankManager(TankEndpoints endpoints, TankManagerSettings settings)
      : endpoints_(std::move(endpoints)), settings_(std::move(settings)) {}

  void sweep_locked(Inner& inner, Clock::time_point now);
  // Takes the simulation out, raises its stop flag and hands it to the reaper.
  void retire_locked(Inner& inner);
  TankStatus status_locked(const Inner& inner) const;

  const TankEndpoints endpoints_;
  const TankManagerSettings settings_;
  std::mutex mu_;  // guards inner_
  Inner inner_;
  Reaper reaper_;
};

}  // namespace korvane::tank
