// ServiceGatewayService: the gateway's way onto the service bus. A pool of 8
// service clients on one ZeroMQ context of its own; each Call stream takes
// one on a blocking thread for one request/reply exchange and gives it back,
// so at most 8 calls are on the bus at once and the gateway's I/O threads
// never wait for a reply.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "errors/error.hpp"
#include "service_bus/client.hpp"
#include "ws_gateway/async_queue.hpp"
#include "ws_gateway/rpc_result.hpp"

namespace korvane::ws_gateway {

inline constexpr std::size_t kServicePoolSize = 8;

class ServiceClientPool {
 public:
  ServiceClientPool(std::string endpoint, std::shared_ptr<zmq::context_t> context)
      : endpoint_(std::move(endpoint)), context_(std::move(context)) {}

  // Blocks until a client is idle.
  std::unique_ptr<service_bus::ServiceClient> checkout();
  void checkin(std::unique_ptr<service_bus::ServiceClient> client);
  void add(std::unique_ptr<service_bus::ServiceClient> client);

  // Makes every exchange in progress, and every later one, fail at once.
  void interrupt();

 private:
  std::string endpoint_;
  std::shared_ptr<zmq::context_t> context_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<service_bus::ServiceClient>> clients_;
  std::condition_variable available_;
};

class ServiceGatewayService {
 public:
  // Fails with "service client pool init failed: {}" when a client cannot
  // be made (ZeroMQ refuses the endpoint).
  static errors::Result<std::unique_ptr<ServiceGatewayService>> create(std::string frontend_endpoint);
  // Interrupts what is still on the bus and waits for the blocking threads.
  ~ServiceGatewayService();

  ServiceGatewayService(const ServiceGatewayService&) = delete;
  ServiceGatewayService& operator=(const ServiceGatewayService&) = delete;

  // The reply body or the status. `timeout_ms` 0 waits without limit. The
  // strings are moved from.
  boost::asio::awaitable<RpcResult<std::string>> call_service(std::string& service_name, std::string& request_id,
                                                              std::string& body, std::uint32_t timeout_ms,
                                                              Waker& waker);

  // Ends the exchanges still waiting for a reply: the gateway is stopping.
  void interrupt() { pool_->interrupt(); }

 private:
  explicit ServiceGatewayService(std::shared_ptr<ServiceClientPool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<ServiceClientPool> pool_;
  boost::asio::thread_pool blocking_{kServicePoolSize};
};

}  // namespace korvane::ws_gateway
