/*
 * Builds and searches comma-separated id lists without allocating during a search: the lookups
 * shorten a string_view from the front, one element per round.
 */
#include "broker/hop_path.hpp"

namespace korvane::broker {

std::string extend_hops(std::string_view hops, std::string_view id) {
  std::string path;
  path.reserve(hops.size() + 1 + id.size());
  path.append(hops);
  if (!path.empty()) path.push_back(',');
  path.append(id);
  return path;
}

bool hop_contains(std::string_view hops, std::string_view id) {
  if (id.empty()) return false;
  for (;;) {
    const std::size_t comma = hops.find(',');
    // With no comma left, substr(0, npos) takes the whole rest, so the last element is compared
    // too: for "a,b" and "b", "a" fails, then "b" matches.
    if (hops.substr(0, comma) == id) return true;
    if (comma == std::string_view::npos) return false;
    hops.remove_prefix(comma + 1);
  }
}

bool hops_cross(std::string_view hops, std::string_view path) {
  for (;;) {
    const std::size_t comma = hops.find(',');
    if (hop_contains(path, hops.substr(0, comma))) return true;
    if (comma == std::string_view::npos) return false;
    hops.remove_prefix(comma + 1);
  }
}

}  // namespace korvane::broker
