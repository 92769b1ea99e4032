/*
 * Runs one service bus broker per fixture on TCP, IPC and in-process endpoints, and can replace it
 * with a new one under the same configuration. The context, directory and prefix outlive each
 * broker, which is why IPC and in-process names survive a restart. Worker counts are read from the
 * broker's metrics snapshot, and tests poll them because registration happens on other threads.
 */
#include "support/service_bus_fixture.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/raw_peer.hpp"
#include "transports/endpoints.hpp"

namespace korvane::test_support {
namespace {

std::string make_temp_dir() {
  // mkdtemp overwrites the trailing X characters in place, so after the call `pattern` holds the
  // name of the directory it made.
  std::string pattern = (std::filesystem::temp_directory_path() / "korvane-svc-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

std::string unique_prefix() {
  static std::atomic<int> counter{0};
  return "svc-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string service_backend_ipc(const std::string& ipc_dir) {
  return transports::ipc_endpoint_in(ipc_dir, transports::kServiceBackend);
}

// A directory passed in the options is used but left in place at the end; only one made here is
// removed by the destructor.
ServiceBusFixture::ServiceBusFixture(ServiceBusOptions options)
    : context_(std::make_shared<zmq::context_t>()),
      ipc_dir_(options.ipc_dir.empty() ? make_temp_dir() : options.ipc_dir),
      owns_ipc_dir_(options.ipc_dir.empty()),
      inproc_prefix_(unique_prefix()) {
  config_.frontend_bind = "tcp://127.0.0.1:0";
  config_.backend_bind = "tcp://127.0.0.1:0";
  config_.bind_opts = transports::BindAllOpts{ipc_dir_, inproc_prefix_};
  config_.heartbeat_interval_ms = options.heartbeat_interval_ms;
  config_.heartbeat_timeout_ms = options.heartbeat_timeout_ms;
  config_.pending_timeout_ms = options.pending_timeout_ms;
  config_.max_pending = options.max_pending;
  config_.bind_all = options.bind_all;
  config_.broker_id = options.broker_id;
  config_.peers = options.peers;
  if (options.with_metrics) metrics_ = broker::service_bus::ServiceMetrics::create();
  auto started = broker::handle::ServiceBusBroker::start_with_zmq(context_, config_, metrics_);
  if (!started) {
    ADD_FAILURE() << "service bus did not start: " << started.error().chain();
    return;
  }
  broker_.emplace(std::move(*started));
}

void ServiceBusFixture::restart() {
  // After a failed start there is no broker to stop, and this becomes another attempt to start
  // one.
  if (broker_) {
    if (auto stopped = broker_->stop(); !stopped) ADD_FAILURE() << stopped.error().chain();
    broker_.reset();
  }
  // A fresh broker counts from zero, as a new process would.
  if (metrics_) metrics_ = broker::service_bus::ServiceMetrics::create();
  // The listener is released asynchronously after the old thread closed it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Tries again every 10 ms while the start fails, and reports only the last error once ten
  // seconds are over; broker_ is then empty. config_ was set up with port 0 and is not updated
  // here, so TCP clients should ask for the endpoints again after a restart.
  for (;;) {
    auto started = broker::handle::ServiceBusBroker::start_with_zmq(context_, config_, metrics_);
    if (started) {
      broker_.emplace(std::move(*started));
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "service bus did not restart: " << started.error().chain();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ServiceBusFixture::~ServiceBusFixture() {
  if (broker_) {
    // Stopped explicitly, so that an error in stopping fails the test, and before the directory
    // holding its IPC sockets is removed.
    if (auto stopped = broker_->stop(); !stopped) ADD_FAILURE() << stopped.error().chain();
    broker_.reset();
  }
  if (!owns_ipc_dir_) return;
  std::error_code ec;
  std::filesystem::remove_all(ipc_dir_, ec);
}

// Any name other than "inproc" or "ipc" means TCP, which needs a running broker because its port
// is known only after the bind. The other two are built from the fixture's own directory and
// prefix.
std::string ServiceBusFixture::frontend(const std::string& transport) const {
  if (transport == "inproc") {
    return transports::inproc_endpoint_with_prefix(inproc_prefix_, transports::kServiceFrontend);
  }
  if (transport == "ipc") return transports::ipc_endpoint_in(ipc_dir_, transports::kServiceFrontend);
  return loopback(broker_->frontend_endpoint());
}

std::string ServiceBusFixture::backend(const std::string& transport) const {
  if (transport == "inproc") {
    return transports::inproc_endpoint_with_prefix(inproc_prefix_, transports::kServiceBackend);
  }
  if (transport == "ipc") return transports::ipc_endpoint_in(ipc_dir_, transports::kServiceBackend);
  return loopback(broker_->backend_endpoint());
}

std::optional<broker::service_bus::ServiceSnapshot> ServiceBusFixture::row(const std::string& service) const {
  for (auto& r : broker_->metrics()->snapshot().services) {
    if (r.name == service) return r;
  }
  return std::nullopt;
}

bool ServiceBusFixture::wait_workers(const std::string& service, std::uint64_t count,
                                     std::chrono::milliseconds timeout) const {
  return wait_until(
      [&] {
        auto r = row(service);
        // The count must match exactly: waiting for 2 while 3 workers stay registered runs into
        // the time-out. A service without a row does not match either, even for a count of 0.
        return r && r->workers == count;
      },
      timeout);
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate runs on the calling thread and before the clock is read, so a condition that
  // already holds succeeds even with a zero time-out.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace korvane::test_support
