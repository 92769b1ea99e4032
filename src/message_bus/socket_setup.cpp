/*
 * Creates, configures and connects a socket, turning ZeroMQ failures into BusError values. The
 * local socket object closes itself on each early return, so callers receive either a socket that
 * passed every step or an error.
 */
#include "message_bus/socket_setup.hpp"

#include <chrono>
#include <thread>

namespace korvane::message_bus {

std::expected<void, errors::BusError> set_int_option(zmq::socket_ref socket, int option, int value) {
  if (zmq_setsockopt(socket.handle(), option, &value, sizeof value) != 0) {
    return std::unexpected(errors::BusError::last_zmq());
  }
  return {};
}

std::expected<zmq::socket_t, errors::BusError> connect_bus_socket(zmq::context_t& context, const std::string& endpoint,
                                                                  const SocketSetup& setup) {
  zmq::socket_t socket;
  try {
    socket = zmq::socket_t(context, setup.type);
  } catch (const zmq::error_t& e) {
    return std::unexpected(errors::BusError::zmq(e.num()));
  }
  // Zero linger discards unsent messages at close, so terminating the context does not wait for
  // them. The options precede the connect so that the connection starts with them.
  if (auto r = set_int_option(socket, ZMQ_LINGER, 0); !r) return std::unexpected(r.error());
  if (auto r = set_int_option(socket, ZMQ_SNDHWM, setup.snd_hwm); !r) return std::unexpected(r.error());
  if (auto r = set_int_option(socket, ZMQ_RCVHWM, setup.rcv_hwm); !r) return std::unexpected(r.error());
  if (setup.immediate) {
    if (auto r = set_int_option(socket, ZMQ_IMMEDIATE, 1); !r) return std::unexpected(r.error());
  }
  if (setup.no_drop) {
    if (auto r = set_int_option(socket, ZMQ_XPUB_NODROP, 1); !r) return std::unexpected(r.error());
  }
  if (zmq_connect(socket.handle(), endpoint.c_str()) != 0) return std::unexpected(errors::BusError::last_zmq());
  // zmq_connect returns before the connection is established; the pause gives it time but does not
  // prove that the peer is there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return socket;
}

}  // namespace korvane::message_bus
