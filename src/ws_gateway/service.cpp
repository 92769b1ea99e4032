#include "ws_gateway/service.hpp"

#include <fmt/format.h>

#include <chrono>

namespace korvane::ws_gateway {
namespace {

constexpr std::int32_t kHwm = 4;

}  // namespace

std::unique_ptr<service_bus::ServiceClient> ServiceClientPool::checkout() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [this] { return !clients_.empty(); });
  auto client = std::move(clients_.front());
  clients_.pop_front();
  return client;
}

void ServiceClientPool::checkin(std::unique_ptr<service_bus::ServiceClient> client) {
  {
    std::lock_guard lock(mutex_);
    clients_.push_back(std::move(client));
  }
  available_.notify_one();
}

void ServiceClientPool::add(std::unique_ptr<service_bus::ServiceClient> client) { checkin(std::move(client)); }

void ServiceClientPool::interrupt() { zmq_ctx_shutdown(context_->handle()); }

errors::Result<std::unique_ptr<ServiceGatewayService>> ServiceGatewayService::create(std::string frontend_endpoint) {
  auto context = std::make_shared<zmq::context_t>();
  auto pool = std::make_shared<ServiceClientPool>(frontend_endpoint, context);
  for (std::size_t i = 0; i < kServicePoolSize; ++i) {
    auto client = service_bus::ServiceClient::with_context_hwm(context, frontend_endpoint, kHwm, kHwm);
    if (!client) {
      return std::unexpected(
          errors::Error(fmt::format("service client pool init failed: {}", client.error().to_string())));
    }
    pool->add(std::make_unique<service_bus::ServiceClient>(std::move(*client)));
  }
  return std::unique_ptr<ServiceGatewayService>(new ServiceGatewayService(std::move(pool)));
}

ServiceGatewayService::~ServiceGatewayService() {
  pool_->interrupt();
  blocking_.join();
}

boost::asio::awaitable<RpcResult<std::string>> ServiceGatewayService::call_service(std::string& service_name,
                                                                                   std::string& request_id,
                                                                                   std::string& body,
                                                                                   std::uint32_t timeout_ms,
                                                                                   Waker& waker) {
  if (service_name.empty()) co_return std::unexpected(RpcStatus::invalid_argument("service_name is required"));
  std::optional<std::chrono::nanoseconds> timeout;
  if (timeout_ms != 0) timeout = std::chrono::milliseconds(timeout_ms);
  auto [tx, rx] = make_async_channel<RpcResult<std::string>>(1);
  boost::asio::post(blocking_, [pool = pool_, service_name = std::move(service_name),
                                request_id = std::move(request_id), body = std::move(body), timeout,
                                tx = std::move(tx)]() mutable {
    auto client = pool->checkout();
    std::optional<std::string> id;
    if (!request_id.empty()) id = std::move(request_id);
    RpcResult<std::string> result;
    try {
      auto reply = client->call(service_name, body, std::move(id), timeout);
      if (reply) {
        result = std::move(*reply);
      } else {
        result = std::unexpected(service::bus_status(reply.error()));
      }
    } catch (const std::exception& e) {
      result = std::unexpected(RpcStatus::internal(fmt::format("service call join: {}", e.what())));
    }
    pool->checkin(std::move(client));
    (void)tx.try_send(std::move(result));
  });
  auto result = co_await rx.async_recv(waker);
  if (!result) co_return std::unexpected(RpcStatus::internal("service call join: the blocking task was dropped"));
  co_return std::move(*result);
}

}  // namespace korvane::ws_gateway
