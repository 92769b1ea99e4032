/*
 * These tests pin down the binary websocket frame codec from both sides: exact bytes, error texts,
 * tolerated input and round trips. Expected bytes are written as hexadecimal text, turned into a
 * string and compared with what encode_frame gives or fed to decode_frame. A frame starts with a
 * type byte and a four-byte little-endian stream number, and the type decides the rest. The tests
 * share no state, so they can run in any order.
 */
#include "ws_rpc/frame.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace korvane::ws_rpc {
namespace {

// Bytes from space-separated hexadecimal pairs.
std::string hex(std::string_view text) {
  std::string out;
  // The step of three skips the space after a pair, and the bound stops once no whole pair is
  // left: "05 00" has five characters, so pairs are read at 0 and 3 and the loop ends at 6. Empty
  // text gives an empty string.
  for (std::size_t i = 0; i + 2 <= text.size(); i += 3) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// One row serves both directions, so bytes must be exactly what the encoder writes, not merely
// something the decoder accepts.
struct WorkedFrame {
  const char* name;
  Frame frame;
  const char* bytes;
};

TEST(WsFrame, WorkedFramesEncodeAndDecodeBothWays) {
  // Numbers are little-endian: the call's time-out of 1000 is E8 03 00 00. Header strings carry a
  // two-byte length, so "/a" is 02 00 2F 61. A call puts its time-out before the id, while a goal
  // puts it after. A trailer's length counts its four-byte code as well as the message, hence 4
  // for an empty one.
  const std::vector<WorkedFrame> table = {
      {"ping on stream 0", frame::Ping{0}, "05 00 00 00 00 00 00 00 00"},
      {"cancel on stream 7", frame::Cancel{7}, "03 07 00 00 00 00 00 00 00"},
      {"publish", frame::Request{1, Publish{"/a"}, "hi"}, "01 01 00 00 00 02 02 00 2F 61 68 69"},
      {"subscribe", frame::Request{3, Subscribe{"/a", 0}, ""}, "01 03 00 00 00 01 02 00 2F 61 00 00 00 00"},
      {"call", frame::Request{5, Call{"/s", 1000, "r1"}, "x"},
       "01 05 00 00 00 03 02 00 2F 73 E8 03 00 00 02 00 72 31 78"},
      {"send goal", frame::Request{7, SendGoal{"/g", "g1", 0}, ""},
       "01 07 00 00 00 04 02 00 2F 67 02 00 67 31 00 00 00 00"},
      {"trailer", frame::Trailer{3, 0, ""}, "04 03 00 00 00 04 00 00 00 00 00 00 00"},
      {"subscribe data", frame::Data{3, hex("04 00 2F 61 2F 62 78 79")},
       "02 03 00 00 00 08 00 00 00 04 00 2F 61 2F 62 78 79"},
      {"goal feedback data", frame::Data{7, hex("02 70")}, "02 07 00 00 00 02 00 00 00 02 70"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    auto encoded = encode_frame(row.frame);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, hex(row.bytes));
    auto decoded = decode_frame(hex(row.bytes));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, row.frame);
  }
  // The direct encoders must give the same bytes as the table's data rows, whose payloads were
  // assembled by hand.
  EXPECT_EQ(*encode_subscribe_data(3, "/a/b", "xy"), hex("02 03 00 00 00 08 00 00 00 04 00 2F 61 2F 62 78 79"));
  EXPECT_EQ(encode_action_data(7, 2, "p"), hex("02 07 00 00 00 02 00 00 00 02 70"));
}

struct Failure {
  const char* name;
  const char* bytes;
  const char* text;
};

TEST(WsFrame, DecodeFailuresInTheirOrderAndTexts) {
  // Several rows hold two faults to fix which one is reported. Opcode 9 with nothing behind it is
  // an unknown opcode, not a truncation, and the topic byte FF is refused before the absent depth
  // is noticed. A trailer length of 3 fails although four code bytes follow, because the length
  // must cover the code.
  const std::vector<Failure> table = {
      {"empty", "", "truncated websocket frame"},
      {"four bytes", "05 00 00 00", "truncated websocket frame"},
      {"request of five bytes", "01 01 00 00 00", "truncated websocket frame"},
      {"opcode before any length", "01 01 00 00 00 09", "unknown opcode 9"},
      {"opcode zero", "01 01 00 00 00 00 00 00", "unknown opcode 0"},
      {"request of seven bytes", "01 01 00 00 00 02 00", "truncated websocket frame"},
      {"topic longer than the frame", "01 01 00 00 00 02 05 00 2F", "truncated websocket frame"},
      {"invalid topic before a missing field", "01 01 00 00 00 01 01 00 FF", "invalid utf-8 in frame"},
      {"subscribe without depth", "01 01 00 00 00 01 01 00 61 00 00", "truncated websocket frame"},
      {"call without room for the id length", "01 01 00 00 00 03 00 00 00 00 00 00 00",
       "truncated websocket frame"},
      {"goal without time-out", "01 01 00 00 00 04 00 00 00 00 00 00", "truncated websocket frame"},
      {"data shorter than its length", "02 01 00 00 00 03 00 00 00 61 62", "truncated websocket frame"},
      {"data without length", "02 01 00 00 00 03", "truncated websocket frame"},
      {"trailer length below four", "04 01 00 00 00 03 00 00 00 00 00 00", "truncated websocket frame"},
      {"trailer shorter than its length", "04 01 00 00 00 06 00 00 00 00 00 00 00 61", "truncated websocket frame"},
      {"trailer message not utf-8", "04 01 00 00 00 05 00 00 00 00 00 00 00 FF", "invalid utf-8 in frame"},
      {"type zero", "00 01 00 00 00", "unknown frame type 0"},
      {"type seven", "07 01 00 00 00", "unknown frame type 7"},
      {"type nine", "09 00 00 00 00 00", "unknown frame type 9"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    auto decoded = decode_frame(hex(row.bytes));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().to_string(), row.text);
  }
}

TEST(WsFrame, EdgesThatDecode) {
  // The encoder writes four zero bytes after the stream number of a cancel, but the decoder does
  // without them.
  EXPECT_EQ(*decode_frame(hex("03 02 00 00 00")), Frame(frame::Cancel{2}));
  EXPECT_EQ(*decode_frame(hex("06 02 00 00 00 AA BB CC DD EE")), Frame(frame::Pong{2}));
  EXPECT_EQ(*decode_frame(hex("01 01 00 00 00 02 00 00")), Frame(frame::Request{1, Publish{""}, ""}));
  // Depth is signed, so four FF bytes read as -1. The bytes behind it are dropped, since a
  // subscribe has no body.
  EXPECT_EQ(*decode_frame(hex("01 01 00 00 00 01 00 00 FF FF FF FF 61 62")),
            Frame(frame::Request{1, Subscribe{"", -1}, ""}));
  // The length field decides where data ends: one byte is taken and 99 is ignored.
  EXPECT_EQ(*decode_frame(hex("02 01 00 00 00 01 00 00 00 FF 99")), Frame(frame::Data{1, "\xFF"}));
  EXPECT_EQ(*decode_frame(hex("04 01 00 00 00 04 00 00 00 0E 00 00 00 61")), Frame(frame::Trailer{1, 14, ""}));
  // Bodies are never checked for UTF-8.
  EXPECT_EQ(*decode_frame(hex("01 01 00 00 00 02 00 00 FF")), Frame(frame::Request{1, Publish{""}, "\xFF"}));
  // The topic uses up all the input here, which leaves an empty message rather than an error.
  auto split = decode_subscribe_data(hex("02 00 2F 61"));
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->first, "/a");
  EXPECT_EQ(split->second, "");
  EXPECT_EQ(decode_subscribe_data(hex("05 00 2F 61")).error().to_string(), "truncated websocket frame");
  EXPECT_EQ(decode_subscribe_data(hex("01 00 FF")).error().to_string(), "invalid utf-8 in frame");
}

TEST(WsFrame, HeaderStringsStopAt65535Bytes) {
  // 65535 is the largest value a two-byte length can hold; one byte more must be refused, not
  // wrapped to a length of 0.
  const std::string longest(65535, 'a');
  const std::string too_long(65536, 'a');
  auto fits = encode_frame(frame::Request{1, Call{longest, 5, longest}, "body"});
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(*decode_frame(*fits), Frame(frame::Request{1, Call{longest, 5, longest}, "body"}));
  // The oversized string sits in the topic for two kinds and in the id for the other two, so both
  // positions are checked.
  for (const RequestHeader& header : {RequestHeader(Subscribe{too_long, 1}), RequestHeader(Publish{too_long}),
                                      RequestHeader(Call{"s", 0, too_long}),
                                      RequestHeader(SendGoal{"g", too_long, 0})}) {
    auto refused = encode_frame(frame::Request{1, header, ""});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "string too long");
  }
  EXPECT_TRUE(encode_subscribe_data(1, longest, "m").has_value());
  EXPECT_EQ(encode_subscribe_data(1, too_long, "m").error().to_string(), "string too long");
  // A trailer message has no such limit.
  auto trailer = encode_frame(frame::Trailer{1, 13, too_long});
  ASSERT_TRUE(trailer.has_value());
  // The trailer's length field has four bytes, so 65536 plus the code's 4 fits.
  EXPECT_EQ(*decode_frame(*trailer), Frame(frame::Trailer{1, 13, too_long}));
}

TEST(WsFrame, EveryVariantRoundTripsAndSubscribeLosesItsBody) {
  // The explicit size of 5 keeps the leading zero byte, which would otherwise end the string at
  // once. The largest 32-bit stream number and time-out are covered too.
  const std::vector<Frame> frames = {
      frame::Request{9, SendGoal{"/nav", "", 4294967295u}, std::string("\0goal", 5)},
      frame::Request{4294967295u, Call{"", 0, ""}, ""},
      frame::Data{0, ""},
      frame::Trailer{2, 4, "deadline"},
      frame::Pong{5},
  };
  for (const auto& f : frames) EXPECT_EQ(*decode_frame(*encode_frame(f)), f);
  EXPECT_EQ(*decode_frame(*encode_frame(frame::Request{1, Subscribe{"/t", 7}, "ignored"})),
            Frame(frame::Request{1, Subscribe{"/t", 7}, ""}));
}

// Random bytes and mutations of valid frames: the decoder returns a frame or
// an error for each, and whatever it returns encodes again.
TEST(WsFrame, RandomAndMutatedFramesNeverCrashTheDecoder) {
  // A fixed seed makes each run try the same inputs, so a failure can be repeated.
  std::mt19937_64 random(20261215);
  std::vector<std::string> seeds;
  for (const Frame& f : {Frame(frame::Request{1, Call{"/svc", 10, "id"}, "body"}),
                         Frame(frame::Request{3, Subscribe{"/t", 4}, ""}),
                         Frame(frame::Request{5, SendGoal{"/g", "g", 1}, "goal"}),
                         Frame(frame::Request{7, Publish{"/p"}, "msg"}), Frame(frame::Trailer{1, 3, "text"}),
                         Frame(frame::Data{1, "payload"})}) {
    seeds.push_back(*encode_frame(f));
  }
  std::size_t decoded = 0;
  for (int i = 0; i < 120000; ++i) {
    std::string input;
    if (i % 2 == 0) {
      input.resize(random() % 40);
      for (char& c : input) c = static_cast<char>(random());
      // A first byte from 1 to 7 gets most random inputs past the type check; 7 itself is still
      // unknown.
      if (!input.empty()) input[0] = static_cast<char>(1 + random() % 7);
    } else {
      input = seeds[random() % seeds.size()];
      const int edits = 1 + static_cast<int>(random() % 4);
      // A cut can leave nothing, and the next edit would then take a remainder by zero.
      for (int e = 0; e < edits && !input.empty(); ++e) {
        switch (random() % 3) {
          case 0:
            input[random() % input.size()] = static_cast<char>(random());
            break;
          case 1:
            input.resize(random() % input.size());
            break;
          default:
            input.insert(random() % (input.size() + 1), 1, static_cast<char>(random()));
        }
      }
    }
    auto frame = decode_frame(input);
    if (!frame) continue;
    ++decoded;
    // The new bytes are not compared with the input, because ignored trailing bytes are lost; only
    // the frames must agree.
    auto again = encode_frame(*frame);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*decode_frame(*again), *frame);
  }
  // Without this floor the loop would also pass if the decoder refused everything.
  EXPECT_GT(decoded, 1000u);
}

TEST(WsFrame, WireTimeoutKeepsAPositiveTimeoutPositive) {
  using namespace std::chrono;
  // Zero on the wire is what an absent time-out gives, so a positive one below a millisecond
  // becomes 1. Longer ones are cut down, 2.5 ms to 2, and 200 years stops at the 32-bit maximum.
  EXPECT_EQ(wire_timeout_ms(std::nullopt), 0u);
  EXPECT_EQ(wire_timeout_ms(nanoseconds(1)), 1u);
  EXPECT_EQ(wire_timeout_ms(microseconds(999)), 1u);
  EXPECT_EQ(wire_timeout_ms(milliseconds(1500)), 1500u);
  EXPECT_EQ(wire_timeout_ms(microseconds(2500)), 2u);
  EXPECT_EQ(wire_timeout_ms(hours(24 * 365 * 200)), 4294967295u);
}

}  // namespace
}  // namespace korvane::ws_rpc
