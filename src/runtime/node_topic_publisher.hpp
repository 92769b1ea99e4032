// TopicPublisher: a publisher of one protobuf message type over a node's
// TopicPublisherRaw (the tank demo publishes geometry_msgs.msg.v1.Pose2D
// this way). Each message goes out in its standard binary encoding.
#pragma once

#include <expected>
#include <utility>

#include "errors/bus_error.hpp"
#include "generated/codec.hpp"
#include "runtime/node_endpoints.hpp"

namespace korvane::runtime {

template <class Message>
class TopicPublisher {
 public:
  explicit TopicPublisher(TopicPublisherRaw raw) : raw_(std::move(raw)) {}

  std::expected<void, errors::BusError> publish(const Message& message) const {
    return raw_.publish(generated::encode(message));
  }
  const TopicPublisherRaw& raw() const { return raw_; }

 private:
  TopicPublisherRaw raw_;
};

}  // namespace korvane::runtime
