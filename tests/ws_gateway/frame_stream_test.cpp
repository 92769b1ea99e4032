// The frame scanner alone: frames and messages are held to their limits by
// their headers, control frames between the fragments of a message count
// for nothing, and a message under way is no boundary.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ws_gateway/ws_frame_stream.hpp"

namespace korvane::ws_gateway {
namespace {

// A masked client frame's header, its payload length in the longest form.
std::string header(unsigned first_byte, std::uint64_t length) {
  std::string out{static_cast<char>(first_byte), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  return out + std::string(4, '\0');
}

struct Part {
  unsigned first_byte;  // FIN bit and opcode
  std::uint64_t length;
};

struct Row {
  const char* name;
  std::vector<Part> frames;
  bool accepted;
};

constexpr std::uint64_t kFrame = kMaxInboundFrame;

const Row kRows[] = {
    {"frame_at_the_limit", {{0x82, kFrame}}, true},
    {"frame_one_byte_over", {{0x82, kFrame + 1}}, false},
    {"frame_announcing_2_to_the_63", {{0x82, std::uint64_t{1} << 63}}, false},
    {"message_at_the_limit", {{0x02, kFrame}, {0x00, kFrame}, {0x00, kFrame}, {0x80, kFrame}}, true},
    {"message_one_byte_over", {{0x02, kFrame}, {0x00, kFrame}, {0x00, kFrame}, {0x00, kFrame}, {0x80, 1}}, false},
    {"pings_between_fragments_count_for_nothing",
     {{0x02, kFrame}, {0x89, 125}, {0x00, kFrame}, {0x89, 125}, {0x00, kFrame}, {0x80, kFrame}},
     true},
    {"a_final_frame_starts_the_count_again",
     {{0x82, kFrame}, {0x82, kFrame}, {0x82, kFrame}, {0x82, kFrame}, {0x82, kFrame}},
     true},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class Scanner : public testing::TestWithParam<Row> {};

TEST_P(Scanner, HoldsFramesAndMessagesToTheirLimitsByTheirHeaders) {
  FrameScanner scanner;
  const std::string payload(kFrame, 'x');
  bool accepted = true;
  for (const Part& part : GetParam().frames) {
    const std::string head = header(part.first_byte, part.length);
    accepted = scanner.scan(reinterpret_cast<const unsigned char*>(head.data()), head.size());
    if (!accepted) break;
    const bool final_data = (part.first_byte & 0x08) == 0 && (part.first_byte & 0x80) != 0;
    scanner.scan(reinterpret_cast<const unsigned char*>(payload.data()), static_cast<std::size_t>(part.length));
    EXPECT_TRUE(scanner.at_frame_boundary());
    if ((part.first_byte & 0x08) == 0) {
      EXPECT_EQ(scanner.at_boundary(), final_data);
    }
  }
  EXPECT_EQ(accepted, GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Rows, Scanner, testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::ws_gateway
