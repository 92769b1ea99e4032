/*
 * Turns the endpoints of the three buses into the one state object that the connections share,
 * moving each endpoint string into the service that uses it.
 */
#include "ws_gateway/stream_records.hpp"

namespace korvane::ws_gateway {

errors::Result<std::shared_ptr<WsGatewayState>> WsGatewayState::create(MessageEndpoints message_endpoints,
                                                                       std::string service_frontend,
                                                                       std::string action_frontend,
                                                                       std::shared_ptr<zmq::context_t> service_context) {
  MessageGatewayService message(std::move(message_endpoints));
  auto service = ServiceGatewayService::create(std::move(service_frontend), std::move(service_context));
  // The error goes to the caller as it is. The message service made above is destroyed on this
  // return, and no action service has been made yet.
  if (!service) return std::unexpected(service.error());
  return std::make_shared<WsGatewayState>(
      WsGatewayState{std::move(message), std::move(*service), ActionGatewayService(std::move(action_frontend))});
}

}  // namespace korvane::ws_gateway
