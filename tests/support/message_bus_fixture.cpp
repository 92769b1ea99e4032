/*
 * Runs one message bus broker per fixture and makes clients that share its ZeroMQ context, which
 * in-process endpoints require. The constructor fills the configuration and normally starts the
 * broker at once; otherwise start() must run before anything that needs the broker or its TCP
 * ports. The free functions drive traffic through those clients: one gets past the delay before a
 * subscription takes effect, the others send and collect numbered messages so that a test can spot
 * loss or reordering.
 */
#include "support/message_bus_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "transports/endpoints.hpp"

namespace korvane::test {
namespace {

std::atomic<int> next_fixture{0};

// The process id keeps parallel test programs apart and the counter keeps fixtures within one
// apart. Each fixture draws two names: the first in process 42 gets korv-msg-42-0 for its
// directory and korv-msg-42-1 for its in-process prefix.
std::string unique_name() { return fmt::format("korv-msg-{}-{}", ::getpid(), next_fixture.fetch_add(1)); }

}  // namespace

MessageBusFixture::MessageBusFixture(Options options)
    : context_(std::make_shared<zmq::context_t>()),
      ipc_dir_(fmt::format("{}/{}", std::filesystem::path(::testing::TempDir()).string(), unique_name())),
      inproc_prefix_(unique_name()),
      hwm_(options.hwm),
      with_metrics_(options.with_metrics) {
  config_.xsub_bind = "tcp://127.0.0.1:0";
  config_.xpub_bind = "tcp://127.0.0.1:0";
  config_.bind_opts = transports::BindAllOpts{ipc_dir_, inproc_prefix_};
  config_.bind_aliases = options.bind_aliases;
  config_.snd_hwm = config_.rcv_hwm = hwm_;
  config_.broker_id = options.broker_id;
  if (options.start) start(std::move(options.peers));
}

void MessageBusFixture::start(std::vector<broker::MessagePeer> peers) {
  config_.peers = std::move(peers);
  auto started = broker::handle::bus_handles::MessageBusBroker::start_with_zmq(
      context_, config_, with_metrics_ ? broker::message_bus::MessageMetrics::create() : nullptr);
  if (!started) {
    // broker_ stays empty after this, so broker() and the TCP endpoints must not be used.
    ADD_FAILURE() << "message bus did not start: " << started.error().chain();
    return;
  }
  broker_.emplace(std::move(*started));
}

broker::MessagePeer MessageBusFixture::as_peer(Transport transport) const {
  // The order matters: a peer is described by its xpub endpoint first, then its xsub endpoint.
  return broker::MessagePeer{xpub(transport), xsub(transport)};
}

MessageBusFixture::~MessageBusFixture() {
  // The broker goes first, so that its IPC sockets are no longer in use when their directory is
  // removed. The error-code overload keeps a failed removal from throwing out of the destructor.
  broker_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(ipc_dir_, ignored);
}

std::string MessageBusFixture::xsub(Transport transport) const {
  switch (transport) {
    case Transport::Tcp: return broker_->xsub_endpoint();
    case Transport::Ipc: return transports::ipc_endpoint_in(ipc_dir_, transports::kMessageXsub);
    case Transport::Inproc: return transports::inproc_endpoint_with_prefix(inproc_prefix_, transports::kMessageXsub);
  }
  return {};
}

std::string MessageBusFixture::xpub(Transport transport) const {
  switch (transport) {
    case Transport::Tcp: return broker_->xpub_endpoint();
    case Transport::Ipc: return transports::ipc_endpoint_in(ipc_dir_, transports::kMessageXpub);
    case Transport::Inproc: return transports::inproc_endpoint_with_prefix(inproc_prefix_, transports::kMessageXpub);
  }
  return {};
}

message_bus::Publisher MessageBusFixture::publisher(Transport transport) const {
  auto publisher = message_bus::Publisher::with_zmq_hwm(context_, xsub(transport), hwm_, hwm_);
  if (!publisher) throw std::runtime_error("publisher: " + publisher.error().to_string());
  return std::move(*publisher);
}

message_bus::Subscriber MessageBusFixture::subscriber(std::string_view prefix, Transport transport) const {
  auto subscriber = message_bus::Subscriber::with_context_hwm(context_, xpub(transport), hwm_, hwm_);
  if (!subscriber) throw std::runtime_error("subscriber: " + subscriber.error().to_string());
  // ZeroMQ passes the subscription on asynchronously, so messages published right after this
  // returns can still be missed; publish_until_received() covers that gap.
  if (auto r = subscriber->subscribe(prefix); !r) throw std::runtime_error("subscribe: " + r.error().to_string());
  return std::move(*subscriber);
}

std::expected<message_bus::Message, errors::BusError> publish_until_received(message_bus::Publisher& publisher,
                                                                            message_bus::Subscriber& subscriber,
                                                                            std::string_view topic,
                                                                            std::string_view payload,
                                                                            std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // A failed publish ends the wait at once, while a failed receive only leads to another round
    // until the deadline. Several copies may be sent before the first arrives, so later receives
    // can still see duplicates.
    if (auto sent = publisher.publish(topic, payload); !sent) return std::unexpected(sent.error());
    auto got = subscriber.receive(std::chrono::milliseconds(20));
    if (got || std::chrono::steady_clock::now() >= end) return got;
  }
}

std::string numbered_payload(std::uint64_t number, std::size_t size) {
  std::string payload = fmt::format("{} ", number);
  // Padding only ever lengthens: number 7 with size 5 gives "7 xxx", while 12345 with size 3 keeps
  // its six characters.
  if (payload.size() < size) payload.resize(size, 'x');
  return payload;
}

void publish_paced(message_bus::Publisher& publisher, std::string_view topic, std::uint64_t count, std::size_t size,
                   double per_second) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Due times count from the start, not from the previous send, so delays do not add up: at 200
  // per second, message 100 is due half a second in. `per_second` must be above zero.
  const auto due = [&](std::uint64_t n) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n / per_second));
  };
  for (std::uint64_t sent = 0; sent < count;) {
    const auto now = Clock::now();
    // Catches up after a late wake-up: 12 ms late at 200 per second, three messages go in one
    // burst.
    for (; sent < count && due(sent) <= now; ++sent) {
      ASSERT_TRUE(publisher.publish(topic, numbered_payload(sent, size)));
    }
    if (sent < count) std::this_thread::sleep_until(due(sent));
  }
}

std::vector<std::uint64_t> receive_numbered(message_bus::Subscriber& subscriber, std::string_view topic,
                                            std::uint64_t count, std::chrono::milliseconds quiet) {
  std::vector<std::uint64_t> numbers;
  while (numbers.size() < count) {
    // The quiet period starts anew with each receive, and a message on another topic restarts it
    // too.
    auto got = subscriber.receive(quiet);
    if (!got) break;
    // stoull stops at the space after the digits, so "12 xxx" yields 12; a payload that does not
    // start with a number throws.
    if (got->topic == topic) numbers.push_back(std::stoull(got->payload));
  }
  return numbers;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace korvane::test
