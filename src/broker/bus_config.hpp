// Configuration records of the broker's three buses and their federation
// peers. Plain values: the broker fills in the id and alias options, then
// each record is moved into its bus thread, which owns it from then on.
// A default-constructed record carries every default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transports/endpoints.hpp"

namespace korvane::broker {

// A message bus peer: the link SUB connects to its XPUB, the link PUB to
// its XSUB.
struct MessagePeer {
  std::string xpub_endpoint;
  std::string xsub_endpoint;

  bool operator==(const MessagePeer&) const = default;
};

// A service bus peer: its service backend (always with a scheme) and its
// broker id, empty when none was given.
struct ServicePeer {
  std::string endpoint;
  std::string broker_id;

  bool operator==(const ServicePeer&) const = default;
};

// An action bus peer: its action backend (always with a scheme) and its
// broker id, empty when none was given.
struct ActionPeer {
  std::string endpoint;
  std::string broker_id;

  bool operator==(const ActionPeer&) const = default;
};

inline constexpr const char* kDefaultBusBind = "tcp://0.0.0.0:0";

// The message bus. A non-empty `peers` runs the federated forwarder in
// place of the proxy.
struct BusConfig {
  std::string xsub_bind = kDefaultBusBind;
  std::string xpub_bind = kDefaultBusBind;
  transports::BindAllOpts bind_opts;
  std::string broker_id;
  std::vector<MessagePeer> peers;
  std::int32_t snd_hwm = 8;
  std::int32_t rcv_hwm = 8;
  // Also bind the in-process and IPC aliases besides TCP.
  bool bind_aliases = true;

  bool operator==(const BusConfig&) const = default;
};

// The service broker. A non-empty `peers` selects the federated loop.
struct ServiceBusConfig {
  std::string frontend_bind = kDefaultBusBind;
  std::string backend_bind = kDefaultBusBind;
  transports::BindAllOpts bind_opts;
  std::string broker_id;
  std::vector<ServicePeer> peers;
  std::uint64_t heartbeat_interval_ms = 2500;
  std::uint64_t heartbeat_timeout_ms = 7500;
  std::uint64_t pending_timeout_ms = 5000;
  std::uint64_t max_pending = 64;
  // Also the marks of every federation link.
  std::int32_t snd_hwm = 4;
  std::int32_t rcv_hwm = 4;
  // Also bind the in-process and IPC aliases besides TCP.
  bool bind_all = true;

  bool operator==(const ServiceBusConfig&) const = default;
};

// The action broker. Its queue (64 goals) and goal capacity (1024) are
// constants of the action loops, not configuration.
struct ActionBusConfig {
  std::string frontend_bind = kDefaultBusBind;
  std::string backend_bind = kDefaultBusBind;
  transports::BindAllOpts bind_opts;
  std::string broker_id;
  std::vector<ActionPeer> peers;
  std::uint64_t heartbeat_interval_ms = 2500;
  // Also the staleness limit of remote routes.
  std::uint64_t heartbeat_timeout_ms = 7500;
  std::uint64_t pending_timeout_ms = 5000;
  // Also the marks of the federation links.
  std::int32_t snd_hwm = 8;
  std::int32_t rcv_hwm = 8;
  // Also bind the in-process and IPC aliases besides TCP.
  bool bind_all = true;

  bool operator==(const ActionBusConfig&) const = default;
};

}  // namespace korvane::broker
