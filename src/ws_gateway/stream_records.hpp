// The records where the gateway's session, stream runners and server meet:
// the state shared by every /ws connection, the items of a socket's outbound
// queue (256 items, filled by the runners and the session, emptied by the
// session alone) and the command to one runner (a queue of 4, filled by the
// session without waiting).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "common/async_channel.hpp"
#include "errors/error.hpp"
#include "ws_gateway/action.hpp"
#include "ws_gateway/message.hpp"
#include "ws_gateway/service.hpp"
#include "ws_gateway/wire.hpp"

namespace korvane::ws_gateway {

struct WsGatewayState {
  MessageGatewayService message;
  std::unique_ptr<ServiceGatewayService> service;
  ActionGatewayService action;

  // Builds the three services; only the service pool can fail.
  static errors::Result<std::shared_ptr<WsGatewayState>> create(MessageEndpoints message,
                                                                std::string service_frontend,
                                                                std::string action_frontend,
                                                                std::shared_ptr<zmq::context_t> service_context);
};

// A bus message for a Subscribe stream's DATA, which the session frames
// around the payload that the streams share, without copying it.
struct BusData {
  std::uint32_t stream_id = 0;
  BusMsg message;
};

// A frame the session encodes, the finished bytes of one message, or a
// Subscribe stream's DATA.
struct Outbound {
  std::variant<Frame, std::string, BusData> item;

  static Outbound frame(Frame f) { return {std::move(f)}; }
  static Outbound encoded(std::string bytes) { return {std::move(bytes)}; }
  static Outbound bus_data(std::uint32_t stream_id, BusMsg message) {
    return {BusData{stream_id, std::move(message)}};
  }
};

enum class StreamCmd { Cancel };

inline constexpr std::size_t kOutboundCapacity = 256;
inline constexpr std::size_t kCommandCapacity = 4;

using OutboundSender = common::AsyncSender<Outbound>;
using OutboundReceiver = common::AsyncReceiver<Outbound>;
using CommandSender = common::AsyncSender<StreamCmd>;
using CommandReceiver = common::AsyncReceiver<StreamCmd>;

}  // namespace korvane::ws_gateway
