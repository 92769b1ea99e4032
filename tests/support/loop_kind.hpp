// The two shapes of a broker loop: a broker without peers, and one with a
// peer (unreachable, so nothing but the local traffic is seen). A bus's loop
// tests run against both, so the loop with peers is held to every behaviour
// of the one without.
#pragma once

#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace korvane::test_support {

enum class LoopKind { WithoutPeers, WithPeers };

// An endpoint that nothing listens on: the link to it keeps trying.
inline constexpr const char* kUnreachablePeer = "ipc:///nonexistent-korvane-dir/peer.ipc";

// `options` with a peer added when `kind` asks for one.
template <typename Options>
Options with_loop(LoopKind kind, Options options) {
  if (kind == LoopKind::WithPeers && options.peers.empty()) {
    options.peers.push_back({kUnreachablePeer, "absent-peer"});
  }
  return options;
}

inline void PrintTo(LoopKind kind, std::ostream* out) {
  *out << (kind == LoopKind::WithPeers ? "with peers" : "without peers");
}

inline std::string loop_kind_name(const testing::TestParamInfo<LoopKind>& info) {
  return info.param == LoopKind::WithPeers ? "WithPeers" : "WithoutPeers";
}

}  // namespace korvane::test_support
