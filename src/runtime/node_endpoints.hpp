// The handles a node gives out for the endpoints that live outside its
// executor: topic publishers and service clients. Each holds the guard that
// keeps its endpoint registered with the control plane; releasing the last
// copy of a handle unregisters the endpoint.
//
// Servers and subscriptions live in the executor instead; the node hands out
// their ids (ServerId for servers).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/bus_error.hpp"
#include "message_bus/publisher.hpp"
#include "runtime/topology_register.hpp"
#include "runtime/ws_runtime/context.hpp"
#include "service_bus/client.hpp"

namespace korvane::runtime {

// A service or action server of a node: its name and the executor's
// registration id. The destroy operations read only the id.
struct ServerId {
  std::string name;
  std::uint64_t id = 0;

  bool operator==(const ServerId&) const = default;
};

// Publishes on one topic through the node's one PUB socket, which every
// publisher of the node shares, or on a "ws" node as one Publish stream per
// message, which blocks until the gateway acknowledged it. Callable from any
// thread.
class TopicPublisherRaw {
 public:
  std::expected<void, errors::BusError> publish(std::string_view payload) const;
  // The same with the payload in a frame: on the message bus it goes out
  // as it is, without a copy.
  std::expected<void, errors::BusError> publish(zmq::message_t payload) const;
  const std::string& topic() const { return topic_; }

 private:
  friend class Node;
  TopicPublisherRaw(std::shared_ptr<message_bus::Publisher> inner, std::string topic,
                    std::shared_ptr<TopologyEndpointGuard> guard)
      : inner_(std::move(inner)), topic_(std::move(topic)), guard_(std::move(guard)) {}
  TopicPublisherRaw(ws_runtime::WsClientContext ws, std::string topic, std::shared_ptr<TopologyEndpointGuard> guard)
      : ws_(std::move(ws)), topic_(std::move(topic)), guard_(std::move(guard)) {}

  std::shared_ptr<message_bus::Publisher> inner_;
  std::optional<ws_runtime::WsClientContext> ws_;
  std::string topic_;
  std::shared_ptr<TopologyEndpointGuard> guard_;
};

// Calls one service over a REQ socket of its own (calls are sequential), or
// on a "ws" node as Call streams of the node's connection. The client may
// be shared between threads.
class NodeServiceClientRaw {
 public:
  // No time-out waits without limit. An error reply comes back as its error.
  // `keep_waiting`, when given, is asked every slice of the wait; false
  // gives the call up (Cancelled, or "websocket unary cancelled"), and the
  // client stays ready for the next call. Inside a callback, a call that
  // its own executor would have to serve is asked again elsewhere
  // (nested_calls.hpp).
  std::expected<std::string, errors::BusError> call(std::string_view request,
                                                    std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
                                                    const std::function<bool()>& keep_waiting = {}) const;

  const std::string& service() const { return service_; }
  // Base URL of the broker's monitoring API, for the readiness checks.
  const std::optional<std::string>& console_url() const { return console_url_; }

 private:
  friend class Node;
  NodeServiceClientRaw(std::string service, std::shared_ptr<service_bus::ServiceClient> client,
                       std::optional<std::string> console_url, std::shared_ptr<TopologyEndpointGuard> guard)
      : service_(std::move(service)),
        client_(std::move(client)),
        console_url_(std::move(console_url)),
        guard_(std::move(guard)) {}
  NodeServiceClientRaw(std::string service, ws_runtime::WsClientContext ws, std::optional<std::string> console_url,
                       std::shared_ptr<TopologyEndpointGuard> guard)
      : service_(std::move(service)),
        ws_(std::move(ws)),
        console_url_(std::move(console_url)),
        guard_(std::move(guard)) {}

  std::string service_;
  std::shared_ptr<service_bus::ServiceClient> client_;
  std::optional<ws_runtime::WsClientContext> ws_;
  std::optional<std::string> console_url_;
  std::shared_ptr<TopologyEndpointGuard> guard_;
};

}  // namespace korvane::runtime
