// DiscoverResponse: the document a broker serves at GET /api/v1/discover to
// say where its buses are. The writer gives its fixed compact JSON; the
// reader accepts that object (members in any order, unknown ones skipped) or
// the same values as an array, and otherwise fails with a JSON reader's
// message ending in " at line L column C".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::discovery {

struct DiscoverResponse {
  std::string broker_id;
  std::uint32_t domain_id = 0;
  std::string advertise_host;
  std::string api_url;
  std::string message_xsub;
  std::string message_xpub;
  std::string service_frontend;
  std::string service_backend;
  std::string action_frontend;
  std::string action_backend;
  std::optional<std::string> ipc_dir;
  std::optional<std::string> inproc_prefix;
  std::optional<std::string> console_url;

  bool operator==(const DiscoverResponse&) const = default;
};

// Members in field order, no white space, unset optional fields left out.
std::string write_discover_json(const DiscoverResponse& doc);

// Never throws; the first fault ends the read and no partial record is kept.
std::expected<DiscoverResponse, std::string> read_discover_json(std::string_view json);

}  // namespace korvane::discovery
