/*
 * Builds error bodies and the multipart replies to clients, in the frame order their socket type
 * expects.
 */
#include "broker/service_bus/wire.hpp"

#include "errors/bus_error.hpp"

namespace korvane::broker::service_bus::broker::wire {
namespace {

zmq::message_t frame(std::string_view bytes) { return zmq::message_t(bytes.data(), bytes.size()); }

}  // namespace

std::string build_error_body(std::string_view code, std::string_view detail) {
  return errors::build_error_body(code, detail);
}

zmq_helpers::Frames build_client_reply(std::string_view client, std::string_view service, std::string_view request_id,
                                       std::string_view body, bool is_req) {
  zmq_helpers::Frames frames;
  frames.reserve(is_req ? 5 : 4);
  // The ROUTER socket takes this first frame off to find the client.
  frames.push_back(frame(client));
  // A REQ socket discards a reply that lacks this empty frame.
  if (is_req) frames.emplace_back();
  frames.push_back(frame(service));
  frames.push_back(frame(request_id));
  frames.push_back(frame(body));
  return frames;
}

}  // namespace korvane::broker::service_bus::broker::wire
