// The frame scanner alone: frames and messages are held to their limits by
// their headers, control frames between the fragments of a message count
// for nothing, and a message under way is no boundary. And the stream's
// gathered write over a real loopback socket: many buffers, among them
// empty ones and one larger than the socket takes at once, arrive whole and
// in order at a reader that takes its time.
#include <utility>
// Boost 1.74's Asio needs <utility> before its own headers.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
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

TEST(GatheredWrite, ManyBuffersReachASlowReaderWholeAndInOrder) {
  namespace asio = boost::asio;
  asio::io_context io(1);
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket reader(io);
  TcpStream::socket_type writer(io.get_executor());
  writer.connect(acceptor.local_endpoint());
  acceptor.accept(reader);
  FrameLimitedStream stream(std::move(writer), {});

  // 300 buffers, every 37th empty, one of 8 MiB among them.
  std::vector<std::string> pieces;
  for (int i = 0; i < 300; ++i) {
    const std::size_t size = i == 150 ? std::size_t{8} << 20 : i % 37 == 0 ? 0 : 1 + i % 29;
    pieces.emplace_back(size, static_cast<char>('a' + i % 26));
  }
  std::vector<asio::const_buffer> buffers;
  std::string expected;
  for (const auto& piece : pieces) {
    buffers.push_back(asio::buffer(piece));
    expected += piece;
  }

  bool done = false;
  boost::system::error_code write_ec;
  std::size_t written = 0;
  stream.async_write_gathered(buffers, [&](boost::system::error_code ec, std::size_t n) {
    write_ec = ec;
    written = n;
    done = true;
  });
  std::thread runner([&] { io.run(); });
  std::string received(expected.size(), '\0');
  std::size_t at = 0;
  while (at < received.size()) {
    // Small reads with pauses: the writer finds the socket full and writes
    // the rest in parts.
    const std::size_t chunk = std::min<std::size_t>(received.size() - at, 256u << 10);
    asio::read(reader, asio::buffer(received.data() + at, chunk));
    at += chunk;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  runner.join();
  ASSERT_TRUE(done);
  EXPECT_FALSE(write_ec) << write_ec.message();
  EXPECT_EQ(written, expected.size());
  EXPECT_TRUE(received == expected);
}

}  // namespace
}  // namespace korvane::ws_gateway
