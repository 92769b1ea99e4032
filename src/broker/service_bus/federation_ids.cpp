/*
 * Builds and takes apart the two kinds of names by prefix and position alone. Both parsers demand
 * valid UTF-8 and give nothing for other bytes.
 */
#include "broker/service_bus/federation_ids.hpp"

#include "common/text.hpp"
#include "common/uuid.hpp"

namespace korvane::broker::service_bus {

bool is_fed_identity(std::string_view identity) {
  // The strict size test refuses a bare "fed/", so a parsed broker id is not empty.
  return identity.size() > kFedIdentityPrefix.size() && identity.starts_with(kFedIdentityPrefix) &&
         common::utf8_valid(identity);
}

std::optional<std::string> parse_fed_broker_id(std::string_view identity) {
  if (!is_fed_identity(identity)) return std::nullopt;
  return std::string(identity.substr(kFedIdentityPrefix.size()));
}

std::string make_corr_id(std::string_view path) {
  std::string id(kCorrIdPrefix);
  id += common::uuid_v4_simple();
  id += '/';
  id += path;
  return id;
}

std::optional<CorrId> parse_corr_id(std::string_view bytes) {
  if (!bytes.starts_with(kCorrIdPrefix) || !common::utf8_valid(bytes)) return std::nullopt;
  const std::string_view rest = bytes.substr(kCorrIdPrefix.size());
  // Only the first slash splits: "fedreq/ab/x/y" gives uuid "ab" and path "x/y".
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return CorrId{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

}  // namespace korvane::broker::service_bus
