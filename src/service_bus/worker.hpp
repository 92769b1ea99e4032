// ServiceWorker: the serving end of one service on the service bus. A DEALER
// socket, on a ZeroMQ context of its own (so it reaches a broker over TCP or
// IPC only), connects to the broker's backend, announces the service with
// "READY", answers requests with its handler from serve_once(), sends
// "HEARTBEAT" once per interval from serve_once(), and says "DISCONNECT" when
// it closes. Used by one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <zmq.hpp>

#include "errors/bus_error.hpp"
#include "service_bus/wire.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::service_bus {

// Computes a reply from a request payload; called from the worker's thread.
// It has no error channel: failures are expressed in the reply bytes.
using ServiceHandler = std::function<std::string(std::string_view request)>;

class ServiceWorker {
 public:
  // Connects and announces the service. The "READY" send waits until the
  // connection to the backend is complete. Defaults: tcp://localhost:15663 and
  // the identity "worker-" plus 8 hex digits.
  //
  // With `stop` (which must outlive the worker), the waiting sends (the
  // "READY" and each reply) give up once the flag is raised, so a thread
  // serving a broker that is gone, or never came, can still be stopped. A
  // "READY" given up so fails with Zmq(EAGAIN); a reply given up is lost.
  static std::expected<ServiceWorker, errors::BusError> with_hwm(std::string service, ServiceHandler handler,
                                                                std::optional<std::string> endpoint,
                                                                std::optional<std::string> identity,
                                                                std::uint64_t heartbeat_interval_ms,
                                                                std::int32_t snd_hwm, std::int32_t rcv_hwm,
                                                                const std::atomic<bool>* stop = nullptr);

  ServiceWorker(ServiceWorker&&) noexcept = default;
  ServiceWorker& operator=(ServiceWorker&& other) noexcept;
  ~ServiceWorker();

  // One step: a heartbeat when due, then waits up to `timeout_ms` for one
  // message and answers it. True when a message was taken (answered or
  // ignored); false when none came or the worker is closed.
  std::expected<bool, errors::BusError> serve_once(std::int64_t timeout_ms);

  // Sends "DISCONNECT" and closes the socket; later calls do nothing.
  void close();

  const std::string& service() const { return service_; }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& identity() const { return identity_; }

 private:
  using Clock = std::chrono::steady_clock;

  ServiceWorker() = default;
  void send_command(wire::Command command);
  // A send that waits for room, without limit or until the stop flag rises.
  std::expected<void, errors::BusError> send_waiting(zmq_helpers::Frames& frames);

  std::string service_;
  std::string endpoint_;
  std::string identity_;
  std::chrono::milliseconds heartbeat_interval_{};  // may be as long as milliseconds count
  Clock::time_point last_heartbeat_{};
  // The context outlives the socket; the socket is absent once closed.
  std::unique_ptr<zmq::context_t> context_;
  std::unique_ptr<zmq::socket_t> socket_;
  ServiceHandler handler_;
  const std::atomic<bool>* stop_ = nullptr;
};

}  // namespace korvane::service_bus
