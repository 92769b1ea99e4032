// The connect sequence the publisher and the subscriber share: create the
// socket, set linger 0 and both marks (and immediate and no-drop, for PUB),
// connect, pause 50 ms. Any failure is Zmq and leaves no socket behind.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <zmq.hpp>

#include "errors/bus_error.hpp"

namespace korvane::message_bus {

struct SocketSetup {
  zmq::socket_type type;
  std::int32_t snd_hwm;
  std::int32_t rcv_hwm;
  bool immediate;
  // ZMQ_XPUB_NODROP: a send that finds a pipe full fails with EAGAIN instead
  // of dropping, so that the sender can refresh its view of the pipe and
  // try once more (zmq_helpers::publish_or_drop).
  bool no_drop = false;
};

std::expected<zmq::socket_t, errors::BusError> connect_bus_socket(zmq::context_t& context, const std::string& endpoint,
                                                                  const SocketSetup& setup);

std::expected<void, errors::BusError> set_int_option(zmq::socket_ref socket, int option, int value);

}  // namespace korvane::message_bus
