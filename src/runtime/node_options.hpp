// NodeOptions: how a node reaches its broker. An unset bus endpoint is one
// that discovery may fill; a set one is kept as the caller gave it.
#pragma once

#include <optional>
#include <string>

namespace korvane::runtime {

struct NodeOptions {
  std::string host;
  std::string transport;  // "tcp", "ipc", "inproc" or "ws"
  std::optional<std::string> ws_url;  // the broker API URL, kept in its http:// form
  std::optional<std::string> api_url;
  std::optional<std::string> message_xsub;
  std::optional<std::string> message_xpub;
  std::optional<std::string> service_frontend;
  std::optional<std::string> service_backend;
  std::optional<std::string> action_backend;
  std::optional<std::string> action_frontend;

  bool operator==(const NodeOptions&) const = default;
};

}  // namespace korvane::runtime
