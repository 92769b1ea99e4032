// Bus names, endpoint forms on tcp, ipc and inproc, and the bind routines the
// broker's bus threads call on their own sockets.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include "errors/error.hpp"

namespace korvane::transports {

inline constexpr std::string_view kMessageXsub = "message_bus/xsub";
inline constexpr std::string_view kMessageXpub = "message_bus/xpub";
inline constexpr std::string_view kServiceFrontend = "service_bus/frontend";
inline constexpr std::string_view kServiceBackend = "service_bus/backend";
inline constexpr std::string_view kActionFrontend = "action_bus/frontend";
inline constexpr std::string_view kActionBackend = "action_bus/backend";

inline constexpr std::string_view kDefaultIpcDir = "/tmp/korvane";
inline constexpr std::string_view kDefaultInprocPrefix = "korvane";

// Where a broker publishes its bus sockets besides TCP.
struct BindAllOpts {
  std::string ipc_dir{kDefaultIpcDir};
  std::string inproc_prefix{kDefaultInprocPrefix};

  // The broker's own IPC subdirectory under the default directory; every
  // broker shares the in-process prefix (inproc is local to one context).
  static BindAllOpts for_broker(std::string_view broker_id);

  bool operator==(const BindAllOpts&) const = default;
};

std::string tcp_endpoint(std::string_view host, std::uint16_t port);
std::string ipc_endpoint_in(std::string_view directory, std::string_view bus_name);
std::string inproc_endpoint_with_prefix(std::string_view prefix, std::string_view bus_name);

// The endpoint a client uses when given no explicit one; fails with
// "unknown transport: \"...\"" for anything but tcp, ipc and inproc.
std::expected<std::string, std::string> pick_endpoint(std::string_view host, std::uint16_t port,
                                                      std::string_view bus_name, std::string_view transport);

// The socket's last bound endpoint (where a requested port 0 becomes real).
errors::Result<std::string> last_endpoint(zmq::socket_ref socket);

// Binds on one endpoint and returns the resolved endpoint.
errors::Result<std::string> bind_tcp(zmq::socket_ref socket, std::string_view endpoint);

struct BoundEndpoints {
  std::string tcp;                     // resolved TCP endpoint
  std::vector<std::string> endpoints;  // resolved TCP, in-process, IPC
};

// Binds one socket on TCP, in-process and IPC (in that order). The IPC
// directory is created first; a broker's own subdirectory is private (0700)
// while the shared base directory carries the sticky bit, so one user cannot
// remove or replace another user's broker directory.
errors::Result<BoundEndpoints> bind_all(zmq::socket_ref socket, std::string_view tcp_endpoint,
                                        std::string_view bus_name, const BindAllOpts& opts);

}  // namespace korvane::transports
