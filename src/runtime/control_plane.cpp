#include "runtime/control_plane.hpp"

#include <unistd.h>

#include <atomic>
#include <expected>
#include <memory>
#include <zmq.hpp>

#include "service_bus/client.hpp"
#include "transports/endpoints.hpp"
#include "zmq_helpers/context.hpp"

namespace korvane::runtime::control_plane {

namespace {

std::atomic<std::int64_t> g_call_timeout_ns{Timing{}.call_timeout.count()};
std::atomic<std::int64_t> g_refresh_interval_ns{Timing{}.refresh_interval.count()};

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The context every post of this process makes its socket on. A context per
// post would start two threads and their descriptors at every endpoint a
// node creates; one made for the posts keeps them apart from every node's
// context all the same.
struct PostContext {
  pid_t owner;
  std::shared_ptr<zmq::context_t> context;
};

// Never freed: posts run on detached threads that may outlive static
// destruction. Replaced only in a forked child, where the parent's context
// has none of its threads and must be neither used nor torn down.
std::atomic<PostContext*> g_post_context{nullptr};

std::expected<std::shared_ptr<zmq::context_t>, errors::BusError> post_context() {
  PostContext* current = g_post_context.load(std::memory_order_acquire);
  if (current && current->owner == ::getpid()) return current->context;
  auto context = zmq_helpers::started_context();
  if (!context) return std::unexpected(context.error());
  auto fresh = std::make_unique<PostContext>(PostContext{::getpid(), std::move(*context)});
  // Whichever post of this process installs its context first, all use it.
  while (!current || current->owner != ::getpid()) {
    if (g_post_context.compare_exchange_weak(current, fresh.get(), std::memory_order_acq_rel)) {
      return fresh.release()->context;
    }
  }
  return current->context;
}

}  // namespace

Timing timing() {
  return Timing{std::chrono::nanoseconds(g_call_timeout_ns.load()),
                std::chrono::nanoseconds(g_refresh_interval_ns.load())};
}

Timing set_timing(Timing timing) {
  Timing previous;
  previous.call_timeout = std::chrono::nanoseconds(g_call_timeout_ns.exchange(timing.call_timeout.count()));
  previous.refresh_interval =
      std::chrono::nanoseconds(g_refresh_interval_ns.exchange(timing.refresh_interval.count()));
  return previous;
}

std::optional<std::string> control_plane_endpoint(const std::optional<std::string>& service_frontend,
                                                  std::string_view host, std::string_view transport) {
  if (service_frontend) {
    const std::string_view trimmed = trim(*service_frontend);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // A WebSocket node has no frontend of its own to derive one from.
  if (transport == "ws") {
    host = "127.0.0.1";
    transport = "tcp";
  }
  auto picked = transports::pick_endpoint(host, kServiceFrontendPort, transports::kServiceFrontend, transport);
  if (!picked) return std::nullopt;
  return std::move(*picked);
}

std::optional<std::string> post(const std::string& endpoint, std::string_view service, std::string_view request) {
  // Never the node's context: a post must not share sockets or lifetime with
  // the node. Its socket is its own and closed before it returns.
  auto context = post_context();
  if (!context) return context.error().to_string();
  auto client = service_bus::ServiceClient::with_context_hwm(*context, endpoint, kPostHighWaterMark, kPostHighWaterMark);
  if (!client) return client.error().to_string();
  auto reply = client->call(service, request, std::nullopt, timing().call_timeout);
  if (!reply) return reply.error().to_string();
  return std::nullopt;
}

}  // namespace korvane::runtime::control_plane
