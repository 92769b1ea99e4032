// The frames the service broker writes. Every builder copies its inputs into
// fresh frames and cannot fail; the loops hand the result to send_multipart.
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

// To a worker on the backend: worker, client, service, request id, body.
zmq_helpers::Frames build_worker_forward(std::string_view worker, std::string_view client, std::string_view service,
                                         std::string_view request_id, std::string_view body);

}  // namespace korvane::broker::service_bus::broker::wire
