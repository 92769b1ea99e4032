#include "ws_gateway/service.hpp"

#include <fmt/format.h>
#include <zmq.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/time.hpp"
#include "zmq_helpers/context.hpp"

namespace korvane::ws_gateway {
namespace {

namespace asio = boost::asio;
using errors::BusError;
using service_bus::ServiceClient;

// A REQ socket never holds more than one request or one reply, so its marks
// limit nothing; they set how often its pipes send their flow-control
// command, and over the in-process alias each such command wakes the other
// side's thread once more. High marks make that command rare.
constexpr std::int32_t kServiceHwm = 1000;

// A socket's signal descriptor, watched by the I/O thread's reactor for the
// waits of one exchange. ZeroMQ owns the descriptor: it is released at the
// end, never closed, and always before the socket can be rebuilt, so that a
// new socket's descriptor of the same number is never mistaken for it.
class SignalWatch {
 public:
  explicit SignalWatch(const asio::any_io_executor& executor) : descriptor_(executor) {}
  ~SignalWatch() { release(); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  void release() {
    if (descriptor_.is_open()) (void)descriptor_.release();
  }

  // Returns once the descriptor has turned readable, or `waker` was woken,
  // or `deadline` has passed, or early; the caller looks at the socket's
  // events and the clock again. The coroutine sleeps on its waker, which the
  // descriptor wakes; a wake that comes after the wait is over is one more
  // look. The descriptor is registered by the first wait and stays so: each
  // wait asks again whether it is readable.
  asio::awaitable<boost::system::error_code> wait(int fd, common::Waker& waker, Deadline deadline) {
    if (!descriptor_.is_open()) {
      boost::system::error_code assigned;
      descriptor_.assign(fd, assigned);
      if (assigned) co_return assigned;
    }
    struct Outcome {
      boost::system::error_code ec;
    };
    auto outcome = std::make_shared<Outcome>();
    descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                           [outcome, waker = waker.shared_from_this()](const boost::system::error_code& e) {
                             if (e == asio::error::operation_aborted) return;
                             outcome->ec = e;
                             waker->wake();
                           });
    // The waker's own timer keeps the deadline: no timer of the exchange's
    // own to set and cancel around every call.
    co_await waker.wait_until(deadline.value_or(asio::steady_timer::time_point::max()));
    boost::system::error_code ignored;
    descriptor_.cancel(ignored);
    co_return outcome->ec;
  }

 private:
  asio::posix::stream_descriptor descriptor_;
};

// What an exchange fails with once its pool is interrupted: what ZeroMQ
// gives a socket whose context is shutting down.
BusError interrupted_error() { return BusError::zmq(ETERM); }

enum class Events { Ready, TimedOut, GivenUp };

// Ready once the client's socket shows `wanted` among its events, TimedOut
// once `deadline` has passed, GivenUp once the caller gave up. The signal is
// edge-triggered, so the events are read before every wait.
asio::awaitable<std::expected<Events, BusError>> wait_for_events(ServiceClientPool::Lease& lease, int wanted,
                                                                 Deadline deadline, SignalWatch& watch,
                                                                 common::Waker& waker, const GivenUp& given_up) {
  ServiceClient& client = *lease;
  for (;;) {
    auto events = client.events();
    if (!events) co_return std::unexpected(events.error());
    if (*events & wanted) co_return Events::Ready;
    if (lease.pool().interrupted()) co_return std::unexpected(interrupted_error());
    if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return Events::TimedOut;
    if (given_up()) co_return Events::GivenUp;
    const auto ec = co_await watch.wait(client.fd(), waker, deadline);
    if (ec) co_return std::unexpected(BusError::zmq(ec.value()));
  }
}

// One request/reply exchange, as ServiceClient::call makes it, waiting on
// the calling coroutine's thread instead of blocking one.
// A call given up fails with Closed, and the caller drops it.
// `deadline` ends the call's `timeout`.
asio::awaitable<std::expected<std::string, BusError>> exchange(ServiceClientPool::Lease& lease,
                                                               const std::string& service,
                                                               const std::string& request_id,
                                                               const std::string& body,
                                                               std::optional<std::chrono::nanoseconds> timeout,
                                                               Deadline deadline, common::Waker& waker,
                                                               const GivenUp& given_up) {
  ServiceClient& client = *lease;
  // What only a wait needs is made after the request has gone out.
  const auto executor = co_await asio::this_coro::executor;
  std::optional<SignalWatch> signal_watch;
  const auto watch = [&]() -> SignalWatch& {
    if (!signal_watch) signal_watch.emplace(executor);
    return *signal_watch;
  };
  for (;;) {
    if (lease.pool().interrupted()) co_return std::unexpected(interrupted_error());
    // A client handed over as the caller gave up goes back unused.
    if (given_up()) co_return std::unexpected(BusError::closed());
    auto sent = client.send_request(service, request_id, body, ZMQ_DONTWAIT);
    if (sent) break;
    if (sent.error().source() != EAGAIN) co_return std::unexpected(sent.error());
    // Nothing went out yet (no connected broker, or a socket just rebuilt):
    // wait for room as a send with a time-out does. The call's time ran out
    // if none comes in time, part of it perhaps spent waiting for the client.
    auto writable = co_await wait_for_events(lease, ZMQ_POLLOUT, deadline, watch(), waker, given_up);
    if (!writable) co_return std::unexpected(writable.error());
    if (*writable == Events::TimedOut) co_return std::unexpected(ServiceClient::timed_out(service, *timeout));
    if (*writable == Events::GivenUp) co_return std::unexpected(BusError::closed());
  }
  auto readable = co_await wait_for_events(lease, ZMQ_POLLIN, deadline, watch(), waker, given_up);
  // Whatever comes next may rebuild the socket.
  if (signal_watch) signal_watch->release();
  if (!readable) co_return std::unexpected(client.abandon(readable.error()));
  if (*readable == Events::TimedOut) {
    co_return std::unexpected(client.abandon(ServiceClient::timed_out(service, *timeout)));
  }
  if (*readable == Events::GivenUp) co_return std::unexpected(client.abandon(BusError::closed()));
  co_return client.receive_reply(service, request_id, ZMQ_DONTWAIT);
}

}  // namespace

struct ServiceClientPool::Waiter {
  std::shared_ptr<common::Waker> waker;
  std::uint64_t session;
  Client client;  // handed over by checkin, under the pool's mutex
};

asio::awaitable<std::expected<ServiceClientPool::Lease, ServiceClientPool::NoClient>> ServiceClientPool::checkout(
    const std::shared_ptr<ServiceClientPool>& shared_pool, std::uint64_t session, Deadline deadline,
    common::Waker& waker, const GivenUp& given_up) {
  std::shared_ptr<ServiceClientPool> pool = shared_pool;
  const Holder holder{&waker, session};
  std::shared_ptr<Waiter> waiter;
  Client client;
  {
    std::lock_guard lock(pool->mutex_);
    if (pool->waiters_.empty() && !pool->clients_.empty()) {
      client = std::move(pool->clients_.front());
      pool->clients_.pop_front();
      pool->take(waker.shared_from_this(), session);
    } else {
      waiter = std::make_shared<Waiter>(Waiter{waker.shared_from_this(), session, nullptr});
      pool->waiters_.push_back(waiter);
    }
  }
  if (client) co_return Lease(std::move(pool), std::move(client), holder);
  // A client handed over to a coroutine destroyed while it waits, or one
  // that stopped waiting, goes on to the next waiter.
  struct Forget {
    ServiceClientPool& pool;
    std::shared_ptr<Waiter>& waiter;
    ~Forget() {
      if (waiter) pool.forget(waiter);
    }
  } forget{*pool, waiter};
  for (;;) {
    {
      std::lock_guard lock(pool->mutex_);
      client = std::move(waiter->client);
    }
    if (client) break;
    if (given_up()) co_return std::unexpected(NoClient::GivenUp);
    if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return std::unexpected(NoClient::TimedOut);
    co_await waker.wait_until(deadline.value_or(asio::steady_timer::time_point::max()));
  }
  waiter.reset();
  co_return Lease(std::move(pool), std::move(client), holder);
}

void ServiceClientPool::take(const std::shared_ptr<common::Waker>& waker, std::uint64_t session) {
  holders_.push_back(waker);
  ++held_[session];
}

void ServiceClientPool::release(Holder holder) {
  if (!holder.waker) return;
  const auto held =
      std::find_if(holders_.begin(), holders_.end(), [&](const auto& w) { return w.get() == holder.waker; });
  if (held != holders_.end()) holders_.erase(held);
  if (auto count = held_.find(holder.session); count != held_.end() && --count->second == 0) held_.erase(count);
}

std::deque<std::shared_ptr<ServiceClientPool::Waiter>>::iterator ServiceClientPool::next_waiter() {
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    const auto count = held_.find((*it)->session);
    if (count == held_.end() || count->second < kSessionShare) return it;
  }
  return waiters_.begin();
}

void ServiceClientPool::checkin(Client client, Holder holder) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    release(holder);
    if (waiters_.empty()) {
      clients_.push_back(std::move(client));
      return;
    }
    const auto chosen = next_waiter();
    next = std::move(*chosen);
    waiters_.erase(chosen);
    next->client = std::move(client);
    take(next->waker, next->session);
  }
  next->waker->wake();
}

void ServiceClientPool::forget(const std::shared_ptr<Waiter>& waiter) {
  Client handed;
  {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, waiter);
    handed = std::move(waiter->client);
  }
  if (handed) checkin(std::move(handed), Holder{waiter->waker.get(), waiter->session});
}

void ServiceClientPool::interrupt() {
  std::vector<std::shared_ptr<common::Waker>> holders;
  {
    std::lock_guard lock(mutex_);
    interrupted_.store(true, std::memory_order_release);
    holders = holders_;
  }
  for (auto& holder : holders) holder->wake();
}

errors::Result<std::unique_ptr<ServiceGatewayService>> ServiceGatewayService::create(
    std::string frontend_endpoint, std::shared_ptr<zmq::context_t> context) {
  if (!context) context = zmq_helpers::make_context();
  auto pool = std::make_shared<ServiceClientPool>(frontend_endpoint, context);
  for (std::size_t i = 0; i < kServicePoolSize; ++i) {
    auto client = service_bus::ServiceClient::with_context_hwm(context, frontend_endpoint, kServiceHwm, kServiceHwm);
    if (!client) {
      return std::unexpected(
          errors::Error(fmt::format("service client pool init failed: {}", client.error().to_string())));
    }
    pool->checkin(std::make_unique<service_bus::ServiceClient>(std::move(*client)));
  }
  return std::unique_ptr<ServiceGatewayService>(new ServiceGatewayService(std::move(pool)));
}

ServiceGatewayService::~ServiceGatewayService() { pool_->interrupt(); }

asio::awaitable<RpcResult<std::string>> ServiceGatewayService::call_service(std::string& service_name,
                                                                            std::string& request_id,
                                                                            std::string& body,
                                                                            std::uint32_t timeout_ms,
                                                                            std::uint64_t session,
                                                                            common::Waker& waker,
                                                                            const GivenUp& given_up) {
  if (service_name.empty()) co_return std::unexpected(RpcStatus::invalid_argument("service_name is required"));
  std::optional<std::chrono::nanoseconds> timeout;
  Deadline deadline;
  if (timeout_ms != 0) {
    timeout = std::chrono::milliseconds(timeout_ms);
    deadline = common::saturating_add(std::chrono::steady_clock::now(),
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout));
  }
  const std::string service = std::move(service_name);
  std::optional<std::string> given;
  if (!request_id.empty()) given = std::move(request_id);
  const std::string id = ServiceClient::request_id_or_new(std::move(given));
  const std::string request = std::move(body);
  auto lease = co_await ServiceClientPool::checkout(pool_, session, deadline, waker, given_up);
  // A client that came as the time ran out goes back unused.
  const bool late = deadline && std::chrono::steady_clock::now() >= *deadline;
  if (late || (!lease && lease.error() == ServiceClientPool::NoClient::TimedOut)) {
    co_return std::unexpected(service::bus_status(ServiceClient::timed_out(service, *timeout)));
  }
  if (!lease) co_return std::unexpected(service::bus_status(BusError::closed()));
  try {
    auto reply = co_await exchange(*lease, service, id, request, timeout, deadline, waker, given_up);
    if (!reply) co_return std::unexpected(service::bus_status(reply.error()));
    co_return std::move(*reply);
  } catch (const std::exception& e) {
    co_return std::unexpected(RpcStatus::internal(fmt::format("service call join: {}", e.what())));
  }
}

}  // namespace korvane::ws_gateway
