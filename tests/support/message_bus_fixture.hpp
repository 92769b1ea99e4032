// A message bus broker for tests: its own ZeroMQ context (the proxy's
// in-process control endpoint allows one proxying bus per context),
// ephemeral loopback TCP ports, a private IPC directory and a unique
// in-process prefix. Stopped and cleaned up on destruction.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "broker/bus_config.hpp"
#include "broker/handle/bus_handles.hpp"
#include "errors/bus_error.hpp"
#include "message_bus/publisher.hpp"
#include "message_bus/subscriber.hpp"

namespace korvane::test {

enum class Transport { Tcp, Ipc, Inproc };

class MessageBusFixture {
 public:
  struct Options {
    bool with_metrics = false;
    bool bind_aliases = true;
    // Of the broker's sockets and the clients made here. Tests that send
    // bursts need more room than the default 8 to lose nothing.
    std::int32_t hwm = 1000;
    // Federation: a bus with peers runs the federated forwarder.
    std::string broker_id{};
    std::vector<broker::MessagePeer> peers{};
    // Off: the bus is made but not started, so that its IPC endpoints can be
    // named as another bus's peer first; start() starts it.
    bool start = true;
  };

  explicit MessageBusFixture(Options options);
  MessageBusFixture() : MessageBusFixture(Options{}) {}
  ~MessageBusFixture();

  // Starts a bus made with `start` off, with these peers. Fails the test
  // when the bus does not start.
  void start(std::vector<broker::MessagePeer> peers);

  // This bus as a federation peer. The IPC endpoints are known before the
  // bus starts; the TCP ones only after, with the ports it was given.
  broker::MessagePeer as_peer(Transport transport) const;

  // The configuration the bus was started with: loopback port 0, private
  // IPC directory and in-process prefix.
  const broker::BusConfig& config() const { return config_; }

  const std::shared_ptr<zmq::context_t>& context() const { return context_; }
  broker::handle::bus_handles::MessageBusBroker& broker() { return *broker_; }
  std::optional<broker::handle::bus_handles::MessageBusBroker>& broker_slot() { return broker_; }

  // The endpoints a client connects to on each transport.
  std::string xsub(Transport transport) const;
  std::string xpub(Transport transport) const;

  message_bus::Publisher publisher(Transport transport = Transport::Tcp) const;
  // Subscribed to `prefix`.
  message_bus::Subscriber subscriber(std::string_view prefix, Transport transport = Transport::Tcp) const;

 private:
  std::shared_ptr<zmq::context_t> context_;
  std::string ipc_dir_;
  std::string inproc_prefix_;
  std::int32_t hwm_;
  bool with_metrics_;
  broker::BusConfig config_;
  std::optional<broker::handle::bus_handles::MessageBusBroker> broker_;
};

// Publishes (topic, payload) again and again until the subscriber receives a
// message, which is returned; the slow-joiner wait of a new subscription.
// Fails with the last receive error once the deadline has passed.
std::expected<message_bus::Message, errors::BusError> publish_until_received(
    message_bus::Publisher& publisher, message_bus::Subscriber& subscriber, std::string_view topic,
    std::string_view payload, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Messages 0, 1, ... of `size` bytes (at least the number's digits): the
// payload starts with the number in decimal and a space.
std::string numbered_payload(std::uint64_t number, std::size_t size);

// Publishes messages 0 to count - 1 on `topic` at a steady `per_second`:
// whatever is due goes at once, and it sleeps while it is ahead.
void publish_paced(message_bus::Publisher& publisher, std::string_view topic, std::uint64_t count, std::size_t size,
                   double per_second);

// The numbers of the messages on `topic` that arrive, in their order, until
// `count` have or none has for `quiet`; other topics are skipped.
std::vector<std::uint64_t> receive_numbered(message_bus::Subscriber& subscriber, std::string_view topic,
                                            std::uint64_t count,
                                            std::chrono::milliseconds quiet = std::chrono::seconds(10));

// Waits until `condition` holds, checking every few milliseconds.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace korvane::test
