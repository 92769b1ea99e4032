/*
 * Gives the node tests a real broker on loopback, a recording service in the control plane's
 * place, and a thread that spins a node. TestBroker first starts on port 0 and then keeps the
 * addresses it was really given, so that a restart binds the same ones. ControlPlaneStandIn
 * connects its workers to a broker that is already up, so it has to be built after it; its
 * handlers and its readers share one log under a mutex. Spinner ends its thread through the run
 * flag it shares with the node.
 */
#include "node_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "common/uuid.hpp"
#include "korvane_interfaces/msg/v1/control_plane.pb.h"
#include "runtime/control_plane.hpp"
#include "service_bus/client.hpp"

namespace korvane::runtime::test {
namespace {

using namespace std::chrono_literals;
using broker::parse_config::KorvaneConfig;
using broker::parse_config::SocketAddress;

// Port 0 lets the system choose a free port for each listener, so tests running side by side do
// not collide.
KorvaneConfig loopback_config() {
  KorvaneConfig config;
  config.console.console_enabled = false;
  config.gateway.api_listen = *SocketAddress::parse("127.0.0.1:0");
  config.advertise_host = "127.0.0.1";
  config.message.broker_id = common::uuid_v4_hyphenated();
  config.message.xsub_bind = config.message.xpub_bind = "tcp://127.0.0.1:0";
  config.service.frontend_bind = config.service.backend_bind = "tcp://127.0.0.1:0";
  config.action.frontend_bind = config.action.backend_bind = "tcp://127.0.0.1:0";
  // Short enough that a call to a service without worker ends soon.
  config.service.pending_timeout_ms = 1000;
  config.action.pending_timeout_ms = 1000;
  return config;
}

}  // namespace

// The condition is checked before the clock, so it runs at least once, and a slow one can overrun
// the time-out by its own length. It may have side effects: tests put a publish in it to repeat
// that until it arrives.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// --- TestBroker -----------------------------------------------------------------

TestBroker::TestBroker(std::shared_ptr<zmq::context_t> context) : context_(std::move(context)) {
  start(loopback_config());
}

TestBroker::~TestBroker() {
  // The broker goes first, as it may still be using the directory removed below.
  stop();
  if (!ipc_dir_.empty()) {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(ipc_dir_, ignored);
  }
}

void TestBroker::start(KorvaneConfig config) {
  // A listener closed by the previous run is released by ZeroMQ in the
  // background: its port may take a moment to be free again.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Tries every 50 ms until the deadline, then records a failure and returns with broker_ empty.
  // The accessors dereference broker_, so they need a start that succeeded.
  for (;;) {
    // GoogleTest allows one capture of stdout at a time, so each attempt ends its own before the
    // next begins.
    testing::internal::CaptureStdout();  // the ready banner
    // The config is moved from only after the loop, since another attempt may need it.
    auto started = broker::handle::KorvaneBroker::start_with_context(context_, config);
    (void)testing::internal::GetCapturedStdout();
    if (started) {
      broker_.emplace(std::move(*started));
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "broker start: " << started.error().chain();
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  // The same broker id and the ports the first start was given.
  again_ = std::move(config);
  again_.message.broker_id = broker_->broker_id();
  again_.message.xsub_bind = broker_->message_xsub();
  again_.message.xpub_bind = broker_->message_xpub();
  again_.service.frontend_bind = broker_->service_frontend();
  again_.service.backend_bind = broker_->service_backend();
  again_.action.frontend_bind = broker_->action_frontend();
  again_.action.backend_bind = broker_->action_backend();
  again_.gateway.api_listen = broker_->api_address();
  // Kept outside broker_, which is already empty when the destructor removes the directory.
  if (broker_->document().ipc_dir) ipc_dir_ = *broker_->document().ipc_dir;
}

// Can be called again: once broker_ is empty there is nothing left to stop.
void TestBroker::stop() {
  if (broker_ && broker_->running()) {
    EXPECT_TRUE(broker_->stop().has_value());
  }
  broker_.reset();
}

void TestBroker::restart() {
  stop();
  // start() takes its argument by value, so it can assign to again_ while it works from this copy.
  start(again_);
}

std::string TestBroker::api_url() const { return fmt::format("http://127.0.0.1:{}", broker_->api_address().port()); }

// Names other than "ipc" and "inproc" give the tcp endpoints. The first two need a broker whose
// document offers them, as the optional is not checked.
NodeOptions TestBroker::options(const std::string& transport) const {
  if (transport == "ipc") return NodeOptions::ipc_at(*broker_->document().ipc_dir);
  if (transport == "inproc") return NodeOptions::inproc_at(*broker_->document().inproc_prefix);
  NodeOptions options = NodeOptions::empty_endpoints("127.0.0.1");
  options.message_xsub = broker_->message_xsub();
  options.message_xpub = broker_->message_xpub();
  options.service_frontend = broker_->service_frontend();
  options.service_backend = broker_->service_backend();
  options.action_frontend = broker_->action_frontend();
  options.action_backend = broker_->action_backend();
  return options;
}

// --- ControlPlaneStandIn ----------------------------------------------------------

ControlPlaneStandIn::ControlPlaneStandIn(const TestBroker& broker) : log_(std::make_shared<Log>()) {
  const NodeOptions options = broker.options("tcp");
  const std::string backend = *options.service_backend;
  const std::string reg(control_plane::kTopologyRegisterService);
  const std::string unreg(control_plane::kTopologyUnregisterService);
  // The handler owns a share of the log and a copy of the name, so it does not depend on this
  // object's members while it runs on the worker's thread.
  workers_.push_back(service_bus::WorkerThread::spawn_service(reg, backend, [log = log_, reg](std::string_view body) {
    korvane_interfaces::msg::v1::TopologyRegister msg;
    if (msg.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
      std::lock_guard lock(log->mu);
      log->posted.push_back({reg, msg.endpoint_id(), msg.node_name(), msg.kind(), msg.topic()});
    }
    return std::string();
  }));
  workers_.push_back(
      service_bus::WorkerThread::spawn_service(unreg, backend, [log = log_, unreg](std::string_view body) {
        korvane_interfaces::msg::v1::TopologyUnregister msg;
        if (msg.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
          std::lock_guard lock(log->mu);
          // An unregistration carries just the id, so a search by node, kind or topic does not
          // match it.
          log->posted.push_back({unreg, msg.endpoint_id(), "", "", ""});
        }
        return std::string();
      }));
  // Ready once the broker routes to both workers; what the probes posted is
  // forgotten.
  auto probe = service_bus::ServiceClient::with_context_hwm(std::make_shared<zmq::context_t>(),
                                                            *options.service_frontend, 4, 4);
  EXPECT_TRUE(probe.has_value());
  for (const std::string& service : {reg, unreg}) {
    // One attempt may come before the worker is known to the broker, so calls of 200 ms are
    // repeated for up to 10 s.
    EXPECT_TRUE(eventually([&] { return probe->call(service, "", std::nullopt, 200ms).has_value(); }));
  }
  // The workers are already running, so the log needs its lock even in the constructor.
  std::lock_guard lock(log_->mu);
  log_->posted.clear();
}

ControlPlaneStandIn::~ControlPlaneStandIn() {
  for (auto& w : workers_) std::move(w).stop();
}

// Returns a copy, so callers can go through it without holding the lock while more posts arrive.
std::vector<Posted> ControlPlaneStandIn::posted() const {
  std::lock_guard lock(log_->mu);
  return log_->posted;
}

bool ControlPlaneStandIn::registered(const std::string& node, const std::string& kind,
                                     const std::string& topic) const {
  for (const auto& p : posted()) {
    if (p.service == control_plane::kTopologyRegisterService && p.node_name == node && p.kind == kind &&
        p.topic == topic) {
      return true;
    }
  }
  return false;
}

bool ControlPlaneStandIn::unregistered(const std::string& endpoint_id) const {
  for (const auto& p : posted()) {
    if (p.service == control_plane::kTopologyUnregisterService && p.endpoint_id == endpoint_id) return true;
  }
  return false;
}

// --- Spinner ------------------------------------------------------------------------

Spinner::Spinner(Node& node) : running_(*node.shutdown_handle()), executor_(*node.ensure_executor()) {
  // The thread has its own copy of the executor handle and no reference to the node.
  thread_ = std::thread([executor = executor_] {
    if (auto spun = executor.spin(); !spun) std::cerr << "spin: " << spun.error().to_string() << "\n";
  });
  // The tests go on with the spin under way.
  EXPECT_TRUE(eventually([&] { return running_->is_running(); }));
}

Spinner::~Spinner() {
  // The request must come before the join, which would otherwise wait for a spin that nobody ends.
  running_->request_stop();
  thread_.join();
}

}  // namespace korvane::runtime::test
