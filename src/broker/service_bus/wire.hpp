// The frames the service broker writes to its clients (what it says to its
// workers is the worker wire, service_bus/wire.hpp). Every builder copies its
// inputs into fresh frames and cannot fail.
#pragma once

#include <string>
#include <string_view>

#include "zmq_helpers/socket.hpp"

namespace korvane::broker::service_bus::broker::wire {

// CODE, one zero byte, detail ("NO_WORKER\0svc").
std::string build_error_body(std::string_view code, std::string_view detail);

// To a client on the frontend: REQ clients get the empty delimiter back
// (client, "", service, request id, body); DEALER clients do not.
zmq_helpers::Frames build_client_reply(std::string_view client, std::string_view service, std::string_view request_id,
                                       std::string_view body, bool is_req);

}  // namespace korvane::broker::service_bus::broker::wire
