/*
 * Runs a worker on a thread of its own: spawn_service() starts the thread, which builds the worker
 * itself and loops in serve() until a shared flag is raised. stop_and_join() raises that flag and
 * waits, called from stop() or the destructor, whichever comes first.
 */
#include "service_bus/worker_thread.hpp"

#include <exception>

#include "common/log.hpp"

namespace korvane::service_bus {
namespace {

constexpr std::string_view kLogWorkerThread = "korvane::worker_thread";
constexpr std::uint64_t kHeartbeatIntervalMs = 2500;
// Heartbeats are checked once per slice, so on an idle service one goes out at most about 500 ms
// after its 2500 ms are up.
constexpr std::int64_t kServeSliceMs = 500;
constexpr std::int32_t kHighWaterMark = 4;

void serve(const std::string& service, std::optional<std::string> endpoint, ServiceHandler handler,
           const std::atomic<bool>& stop) {
  auto worker = ServiceWorker::with_hwm(service, std::move(handler), std::move(endpoint), std::nullopt,
                                        kHeartbeatIntervalMs, kHighWaterMark, kHighWaterMark, &stop);
  if (!worker) {
    // Stopped before any broker answered: nothing went wrong.
    if (stop.load(std::memory_order_relaxed)) return;
    KORVANE_ERROR(kLogWorkerThread, "service worker startup failed: {}", worker.error().to_string());
    return;
  }
  while (!stop.load(std::memory_order_relaxed)) (void)worker->serve_once(kServeSliceMs);
  worker->close();
}

}  // namespace

WorkerThread WorkerThread::spawn_service(std::string service, std::optional<std::string> backend_endpoint,
                                         ServiceHandler handler) {
  // Shared, so the flag keeps its address when the WorkerThread is moved and lives as long as the
  // thread that reads it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([stop, service = std::move(service), endpoint = std::move(backend_endpoint),
                      handler = std::move(handler)]() mutable {
    // An exception that left the thread function would end the whole process.
    try {
      serve(service, std::move(endpoint), std::move(handler), *stop);
    } catch (const std::exception& e) {
      KORVANE_ERROR(kLogWorkerThread, "service worker thread for {} failed: {}", service, e.what());
    } catch (...) {
      KORVANE_ERROR(kLogWorkerThread, "service worker thread for {} failed", service);
    }
  });
  return WorkerThread(std::move(stop), std::move(thread));
}

WorkerThread::~WorkerThread() { stop_and_join(); }

void WorkerThread::stop() && { stop_and_join(); }

void WorkerThread::stop_and_join() {
  if (stop_) stop_->store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvane::service_bus
