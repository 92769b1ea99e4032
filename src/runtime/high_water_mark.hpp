// HighWaterMark: the send and receive high-water marks of one socket.
#pragma once

#include <cstdint>

namespace korvane::runtime {

struct HighWaterMark {
  std::int32_t snd = 0;
  std::int32_t rcv = 0;

  bool operator==(const HighWaterMark&) const = default;
};

}  // namespace korvane::runtime
