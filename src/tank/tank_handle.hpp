// TankHandle: one running simulation, on its "korvane-tank" thread. The
// manager raises `stop` to end it and joins the thread later, off its lock;
// `finished` is raised by the thread as the last thing it does, so a
// simulation that ended by itself (a failed start, a failed poll) is seen as
// not running any more.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "tank/endpoints.hpp"
#include "tank/ready_flag.hpp"

namespace korvane::tank {

struct TankHandle {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ReadyFlag> ready = std::make_shared<ReadyFlag>();
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;

  // Starts the simulation on a copy of `endpoints`; the error is the
  // system's reason when the thread cannot be started.
  static std::expected<TankHandle, std::string> start(const TankEndpoints& endpoints);

  TankHandle() = default;
  TankHandle(TankHandle&&) noexcept = default;
  TankHandle& operator=(TankHandle&& other) noexcept;
  // A handle still holding its thread stops and joins it.
  ~TankHandle();

  void request_stop() const { stop->store(true, std::memory_order_relaxed); }
  bool has_finished() const { return finished->load(std::memory_order_acquire); }
  // Waits for the thread, if it is still joinable.
  void join();
};

}  // namespace korvane::tank
