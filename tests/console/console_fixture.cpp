/*
 * Starts a quiet broker on loopback, listens on its message bus and makes single service calls to
 * it. A test takes its config from `loopback_config`, hands it to `start_broker`, and passes the
 * endpoints the broker reports to `BusTap` and `call`, which turn the bound address into one to
 * connect to through `connect`. The registration helpers only build encoded bodies, so one body
 * can go out as a service call or as a bus message. `BusTap` reads its socket only inside `next`,
 * on the thread that calls it.
 */
#include "console_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "broker/handle/addresses.hpp"
#include "generated/codec.hpp"
#include "korvane_interfaces/msg/v1/control_plane.pb.h"
#include "service_bus/client.hpp"
#include "support/loopback_broker.hpp"

namespace korvane::console::test {

namespace pb = korvane_interfaces::msg::v1;
using broker::parse_config::KorvaneConfig;

KorvaneConfig loopback_config(bool console_enabled) {
  KorvaneConfig config = korvane::test::loopback_broker_config();
  config.console.console_enabled = console_enabled;
  config.service.bind_all = config.action.bind_all = false;
  // 300 ms lies far below the 10 s that `call` waits, so a pending limit in the broker runs out
  // well before the client gives up.
  config.service.pending_timeout_ms = 300;
  return config;
}

broker::handle::KorvaneBroker start_broker(KorvaneConfig config) {
  return korvane::test::start_quiet_broker(std::move(config));
}

std::string connect(const std::string& bound) { return broker::handle::bind_to_connect(bound); }

BusTap::BusTap(const std::string& xpub, const std::string& prefix) : socket_(context_, zmq::socket_type::sub) {
  socket_.set(zmq::sockopt::linger, 0);
  // ZeroMQ applies the high-water mark only to connections made afterwards, so this has to stay
  // above connect.
  socket_.set(zmq::sockopt::rcvhwm, 100000);
  // ZeroMQ matches subscriptions by prefix, so longer topics that begin with it come through as
  // well; `next_on` compares the whole topic.
  socket_.set(zmq::sockopt::subscribe, prefix);
  socket_.connect(connect(xpub));
}

std::optional<BusTap::Message> BusTap::next(std::chrono::milliseconds timeout) {
  zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq::poll(&item, 1, timeout) <= 0) return std::nullopt;
  zmq::message_t topic, payload;
  (void)socket_.recv(topic);
  // A message of a single frame is returned with an empty payload instead of waiting for a second
  // frame.
  if (!topic.more()) return Message{topic.to_string(), "", std::chrono::steady_clock::now()};
  (void)socket_.recv(payload);
  // payload.more() does not change while the loop runs; the break at the last extra frame ends it.
  // Frames left unread would be taken for the topic of the next message.
  while (payload.more()) {
    zmq::message_t rest;
    (void)socket_.recv(rest);
    if (!rest.more()) break;
  }
  return Message{topic.to_string(), payload.to_string(), std::chrono::steady_clock::now()};
}

std::optional<BusTap::Message> BusTap::next_on(const std::string& topic, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so skipped messages use up the same time and busy traffic cannot
  // stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than 1 ms left counts as time out. A negative value must
    // not reach zmq::poll, which would take it as a wait without limit.
    if (left <= 0ms) return std::nullopt;
    auto message = next(left);
    if (!message) return std::nullopt;
    if (message->topic == topic) return message;
  }
}

std::string topology_register(const std::string& id, const std::string& node, const std::string& kind,
                              const std::string& topic) {
  pb::TopologyRegister message;
  message.set_endpoint_id(id);
  message.set_node_name(node);
  message.set_kind(kind);
  message.set_topic(topic);
  return generated::encode(message);
}

std::string topology_unregister(const std::string& id) {
  pb::TopologyUnregister message;
  message.set_endpoint_id(id);
  return generated::encode(message);
}

std::string topic_type_register(const std::string& topic, const std::string& type_name) {
  pb::TopicTypeRegister message;
  message.set_topic(topic);
  message.set_type_name(type_name);
  return generated::encode(message);
}

// An empty reply body comes back as "", which differs from none; the tests rely on this to tell an
// empty answer from a failed call.
std::optional<std::string> call(const std::string& frontend, const std::string& service, const std::string& body) {
  auto client =
      service_bus::ServiceClient::with_context_hwm(std::make_shared<zmq::context_t>(), connect(frontend), 4, 4);
  if (!client) return std::nullopt;
  auto reply = client->call(service, body, std::nullopt, std::chrono::seconds(10));
  if (!reply) return std::nullopt;
  return *reply;
}

}  // namespace korvane::console::test
