/*
 * Turns failures of socket creation and of integer options into error values that carry the
 * caller's description, so callers need not catch exceptions for them.
 */
#include "broker/message_bus/sockets.hpp"

#include <zmq.h>

#include <string>

namespace korvane::broker::message_bus {

errors::Error zmq_failure(std::string_view what) {
  // Reads the calling thread's last error, so call this before any other library call can
  // overwrite it.
  return errors::Error::from_zmq(zmq_errno()).context(std::string(what));
}

errors::Result<zmq::socket_t> make_socket(zmq::context_t& context, zmq::socket_type type, std::string_view what) {
  try {
    return zmq::socket_t(context, type);
  } catch (const zmq::error_t& e) {
    return std::unexpected(errors::Error::from_zmq(e.num()).context(std::string(what)));
  }
}

errors::Result<void> set_int_option(zmq::socket_t& socket, int option, int value, std::string_view what) {
  if (zmq_setsockopt(socket.handle(), option, &value, sizeof value) != 0) return std::unexpected(zmq_failure(what));
  return {};
}

}  // namespace korvane::broker::message_bus
