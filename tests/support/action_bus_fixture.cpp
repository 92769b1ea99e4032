/*
 * Runs one action broker for the life of a fixture and gives tests clients and workers connected
 * to it. The constructor fills a config from the options and starts the broker on the shared
 * context; the endpoint getters turn the result into addresses, which client() and worker()
 * connect to. Tests wait on the broker's own worker counter, so that no goal is sent before its
 * worker is known.
 */
#include "action_bus_fixture.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "service_bus_fixture.hpp"
#include "transports/endpoints.hpp"

namespace korvane::test_support {
namespace {

std::string make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvane-act-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

std::string unique_prefix() {
  static std::atomic<int> counter{0};
  // The process id separates test processes and the counter separates fixtures within one: process
  // 4321 gets act-test-4321-0, then act-test-4321-1.
  return "act-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

std::string make_action_ipc_dir() { return make_temp_dir(); }

std::string action_backend_ipc(const std::string& dir) {
  return transports::ipc_endpoint_in(dir, transports::kActionBackend);
}

ActionBusFixture::ActionBusFixture(ActionBusOptions options)
    : context_(std::make_shared<zmq::context_t>()),
      ipc_dir_(options.ipc_dir.empty() ? make_temp_dir() : options.ipc_dir),
      inproc_prefix_(unique_prefix()) {
  broker::ActionBusConfig config;
  // Port 0 lets the system pick a free port; frontend() and backend() ask the running broker which
  // one it got.
  config.frontend_bind = "tcp://127.0.0.1:0";
  config.backend_bind = "tcp://127.0.0.1:0";
  config.bind_opts = transports::BindAllOpts{ipc_dir_, inproc_prefix_};
  config.heartbeat_interval_ms = options.heartbeat_interval_ms;
  config.heartbeat_timeout_ms = options.heartbeat_timeout_ms;
  config.pending_timeout_ms = options.pending_timeout_ms;
  config.broker_id = options.broker_id;
  config.peers = options.peers;
  auto metrics = options.with_metrics ? broker::action_bus::ActionMetrics::create() : nullptr;
  auto started = broker::handle::ActionBusBroker::start_with_zmq(context_, std::move(config), metrics);
  if (!started) {
    // A constructor cannot return the error, so the test is marked failed and broker_ stays empty.
    // started() then gives false, and the methods that use broker_ must not be called.
    ADD_FAILURE() << "action bus did not start: " << started.error().chain();
    return;
  }
  broker_.emplace(std::move(*started));
}

// The broker is stopped and destroyed before the directory with its IPC sockets goes. A directory
// passed in through options.ipc_dir is removed too.
ActionBusFixture::~ActionBusFixture() {
  if (broker_) {
    if (auto stopped = broker_->stop(); !stopped) ADD_FAILURE() << stopped.error().chain();
    broker_.reset();
  }
  std::error_code ec;
  std::filesystem::remove_all(ipc_dir_, ec);
}

std::string ActionBusFixture::frontend(const std::string& transport) const {
  // In-process endpoints work only for sockets on context(). A name other than inproc or ipc gives
  // the TCP endpoint.
  if (transport == "inproc") return transports::inproc_endpoint_with_prefix(inproc_prefix_, transports::kActionFrontend);
  if (transport == "ipc") return transports::ipc_endpoint_in(ipc_dir_, transports::kActionFrontend);
  return loopback(broker_->frontend_endpoint());
}

std::string ActionBusFixture::backend(const std::string& transport) const {
  if (transport == "inproc") return transports::inproc_endpoint_with_prefix(inproc_prefix_, transports::kActionBackend);
  if (transport == "ipc") return transports::ipc_endpoint_in(ipc_dir_, transports::kActionBackend);
  return loopback(broker_->backend_endpoint());
}

std::unique_ptr<action_bus::ActionClient> ActionBusFixture::client(const std::string& transport) const {
  auto client = action_bus::ActionClient::with_context_hwm(context_, frontend(transport), 8, 8);
  if (!client) {
    ADD_FAILURE() << "action client: " << client.error().to_string();
    return nullptr;
  }
  return std::move(*client);
}

std::unique_ptr<RawPeer> ActionBusFixture::worker(const std::string& identity, const std::string& action,
                                                  std::uint64_t expected_workers,
                                                  const std::string& transport) const {
  auto peer = std::make_unique<RawPeer>(zmq::socket_type::dealer, context_, identity);
  peer->connect(backend(transport));
  peer->send({"READY", action});
  // expected_workers is the total for the action, so a second worker for it needs 2. A miss is
  // recorded as a failure, but the peer is still returned.
  EXPECT_TRUE(wait_workers(action, expected_workers)) << "broker never counted worker " << identity;
  return peer;
}

broker::action_bus::ActionSnapshot ActionBusFixture::row(const std::string& action) const {
  const auto c = broker_->metrics()->counters(action);
  // The values are loaded one after another, in the order of the snapshot's fields, so while goals
  // run they may not belong to the same instant.
  return broker::action_bus::ActionSnapshot{
      action,
      c->runs.load(),
      c->errors.load(),
      c->worker_died.load(),
      c->cancelled.load(),
      c->active.load(),
      c->workers.load(),
      c->avg_duration_ms.load(),
      c->last_run_at_ms.load(),
  };
}

bool ActionBusFixture::wait_workers(const std::string& action, std::uint64_t count,
                                    std::chrono::milliseconds timeout) const {
  return wait_until(
      [&] {
        return row(action).workers == count;
      },
      timeout);
}

}  // namespace korvane::test_support
