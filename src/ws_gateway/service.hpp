// ServiceGatewayService: the gateway's way onto the service bus. A pool of 8
// service clients on one ZeroMQ context: the broker's own, over the
// in-process alias of its frontend, when the gateway runs inside the broker,
// else one of the pool's own. Each Call stream takes one client for one
// request/reply exchange and gives it back, so at most 8 calls are on the bus
// at once. A call's time-out counts from its arrival, its wait for a client
// included. A session that holds half of the pool lets the calls of other
// sessions that wait take the clients given back first: a client cannot be
// taken back from a call on the bus, so one session's calls to a worker that
// never answers could otherwise keep every other session waiting for good.
// The exchange runs on the stream's own I/O thread,
// waiting on the socket's signal descriptor and a timer: no thread blocks on
// a reply and no other thread is woken to carry one. A call whose caller has
// given up (its session closed) stops waiting at once and gives its client
// back with a fresh socket, so that the reply, should it still come, is
// dropped instead of holding the client.
#pragma once

#include <utility>
// Boost 1.74's Asio needs <utility> before its own headers.
#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async_channel.hpp"
#include "errors/error.hpp"
#include "service_bus/client.hpp"
#include "ws_gateway/rpc_result.hpp"

namespace korvane::ws_gateway {

inline constexpr std::size_t kServicePoolSize = 8;
// What one session may hold while calls of other sessions wait.
inline constexpr std::size_t kSessionShare = kServicePoolSize / 2;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// True once the caller of a call has given up on it; otherwise it arms the
// calling coroutine's waker to be woken when it does.
using GivenUp = std::function<bool()>;

// Who holds a client taken out of the pool: the waker of its call, woken by
// ServiceClientPool::interrupt(), and the session the call belongs to.
struct PoolHolder {
  const common::Waker* waker = nullptr;
  std::uint64_t session = 0;
};

class ServiceClientPool {
 public:
  using Holder = PoolHolder;
  using Client = std::unique_ptr<service_bus::ServiceClient>;
  struct Waiter;

  // A client taken out of the pool; it goes back when the lease ends, also
  // when the coroutine that holds it is destroyed unfinished.
  class Lease {
   public:
    Lease(std::shared_ptr<ServiceClientPool> pool, Client client, Holder holder)
        : pool_(std::move(pool)), client_(std::move(client)), holder_(holder) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (client_) pool_->checkin(std::move(client_), holder_);
    }
    service_bus::ServiceClient& operator*() const { return *client_; }
    ServiceClientPool& pool() const { return *pool_; }

   private:
    std::shared_ptr<ServiceClientPool> pool_;
    Client client_;
    Holder holder_;
  };

  enum class NoClient { GivenUp, TimedOut };

  ServiceClientPool(std::string endpoint, std::shared_ptr<zmq::context_t> context)
      : endpoint_(std::move(endpoint)), context_(std::move(context)) {}

  // Waits on `waker` until a client is idle for the call of `session`;
  // none once `given_up` or past `deadline`. Idle clients leave from the
  // front; waiting calls are served in the order in which they came, those
  // of a session that holds kSessionShare clients after the others. The
  // lease's holder is woken by interrupt().
  static boost::asio::awaitable<std::expected<Lease, NoClient>> checkout(
      const std::shared_ptr<ServiceClientPool>& pool, std::uint64_t session, Deadline deadline, common::Waker& waker,
      const GivenUp& given_up);
  // Hands the client to the next waiting call, or puts it at the back;
  // `holder` is the call that gives it back, if any.
  void checkin(Client client, Holder holder = {});

  // Makes every exchange in progress, and every later one, fail at once:
  // the calls that hold a client are woken and find the pool interrupted.
  // The context is left alone, as it may be shared.
  void interrupt();
  bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }

 private:
  // A waiting call that no longer waits: its client, if one was handed to
  // it, goes to the next.
  void forget(const std::shared_ptr<Waiter>& waiter);
  // Under the lock.
  void take(const std::shared_ptr<common::Waker>& waker, std::uint64_t session);
  void release(Holder holder);
  std::deque<std::shared_ptr<Waiter>>::iterator next_waiter();

  std::string endpoint_;
  std::shared_ptr<zmq::context_t> context_;
  std::atomic<bool> interrupted_{false};
  std::mutex mutex_;
  std::deque<Client> clients_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::vector<std::shared_ptr<common::Waker>> holders_;  // of the clients out of the pool
  std::unordered_map<std::uint64_t, std::size_t> held_;   // clients out of the pool by session
};

class ServiceGatewayService {
 public:
  // Fails with "service client pool init failed: {}" when a client cannot
  // be made (ZeroMQ refuses the endpoint). Without `context` the pool makes
  // one of its own; an in-process endpoint needs the context it is bound on.
  static errors::Result<std::unique_ptr<ServiceGatewayService>> create(
      std::string frontend_endpoint, std::shared_ptr<zmq::context_t> context = nullptr);
  // Interrupts what is still on the bus.
  ~ServiceGatewayService();

  ServiceGatewayService(const ServiceGatewayService&) = delete;
  ServiceGatewayService& operator=(const ServiceGatewayService&) = delete;

  // The reply body or the status, on the calling coroutine's executor
  // (single-threaded); `waker` is that coroutine's, `session` names the
  // connection it serves. `timeout_ms` 0 waits without limit, or until
  // `given_up`. The strings are moved from.
  boost::asio::awaitable<RpcResult<std::string>> call_service(std::string& service_name, std::string& request_id,
                                                              std::string& body, std::uint32_t timeout_ms,
                                                              std::uint64_t session, common::Waker& waker,
                                                              const GivenUp& given_up);

  // Ends the exchanges still waiting for a reply: the gateway is stopping.
  void interrupt() { pool_->interrupt(); }

 private:
  explicit ServiceGatewayService(std::shared_ptr<ServiceClientPool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<ServiceClientPool> pool_;
};

}  // namespace korvane::ws_gateway
