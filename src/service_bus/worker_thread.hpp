// WorkerThread: one ServiceWorker served on a thread of its own until stop().
// The loop serves in 500 ms slices, so a stop is noticed within one slice plus
// the handler that may be running; requests are answered as they arrive.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "service_bus/worker.hpp"

namespace korvane::service_bus {

class WorkerThread {
 public:
  // Starts the thread; a worker that cannot be created is logged by the
  // thread ("service worker startup failed: {}"), which then ends.
  static WorkerThread spawn_service(std::string service, std::optional<std::string> backend_endpoint,
                                    ServiceHandler handler);

  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&&) = delete;
  // Stops and joins a thread that was not stopped.
  ~WorkerThread();

  // Raises the stop flag and joins; the worker says "DISCONNECT" first.
  void stop() &&;

 private:
  WorkerThread(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  void stop_and_join();

  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

}  // namespace korvane::service_bus
