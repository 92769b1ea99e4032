// Hop paths: the comma-separated broker ids a federated message, request,
// goal or advertisement has passed through, oldest first. Every federated
// loop recognises what already passed through it with these two routines.
#pragma once

#include <string>
#include <string_view>

namespace korvane::broker {

// `hops` with `id` appended (the id alone for an empty path). Nothing is
// checked: an id already on the path is appended again.
std::string extend_hops(std::string_view hops, std::string_view id);

// Whether `id` is one of the elements of `hops`, byte for byte and
// untrimmed. An empty id names no broker, so it is never on a path (not even
// on one with empty elements).
bool hop_contains(std::string_view hops, std::string_view id);

// Whether any non-empty element of `hops` is on `path`.
bool hops_cross(std::string_view hops, std::string_view path);

}  // namespace korvane::broker
