/*
 * Runs one simulation on a thread that shares its flags with the handle through shared pointers,
 * so the handle can move while the thread runs.
 */
#include "tank/tank_handle.hpp"

#include <system_error>

#include "tank/simulation.hpp"

namespace korvane::tank {

std::expected<TankHandle, std::string> TankHandle::start(const TankEndpoints& endpoints) {
  TankHandle handle;
  try {
    handle.thread = std::thread([endpoints, stop = handle.stop, ready = handle.ready, finished = handle.finished] {
      run_thread(endpoints, *stop, *ready);
      finished->store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return handle;
}

TankHandle& TankHandle::operator=(TankHandle&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread terminates the process, so the old simulation is
    // stopped and joined first.
    if (thread.joinable()) {
      request_stop();
      join();
    }
    stop = std::move(other.stop);
    ready = std::move(other.ready);
    finished = std::move(other.finished);
    thread = std::move(other.thread);
  }
  return *this;
}

TankHandle::~TankHandle() {
  // A moved-from handle has null flags, which request_stop would dereference.
  if (!thread.joinable()) return;
  request_stop();
  join();
}

void TankHandle::join() {
  if (thread.joinable()) thread.join();
}

}  // namespace korvane::tank
