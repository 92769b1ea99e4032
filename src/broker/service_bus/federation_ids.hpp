// Names that travel between federated service brokers: the backend identity
// of a peer's link ("fed/" and the peer's broker id) and the correlation id
// of a request that crosses a broker boundary ("fedreq/", 32 hexadecimal
// digits of a fresh UUID, "/", the hop path the request has travelled).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::broker::service_bus {

inline constexpr std::string_view kFedIdentityPrefix = "fed/";
inline constexpr std::string_view kCorrIdPrefix = "fedreq/";

// Valid UTF-8, longer than "fed/" and beginning with it (case matters).
bool is_fed_identity(std::string_view identity);
// The peer's broker id after "fed/", when `identity` is a federation one.
std::optional<std::string> parse_fed_broker_id(std::string_view identity);

// A fresh correlation id carrying `path` (which may be empty).
std::string make_corr_id(std::string_view path);

struct CorrId {
  std::string uuid;  // taken as it is, without checking its form
  std::string path;  // may be empty, and may hold further "/"
};
// The parts of a correlation id; nothing for bytes that are not one.
std::optional<CorrId> parse_corr_id(std::string_view bytes);

}  // namespace korvane::broker::service_bus
