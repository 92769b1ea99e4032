/*
 * Checks the exact text of the JSON writer: call order and commas in nested values, string escapes
 * and number forms.
 */
#include "common/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace korvane::common {
namespace {

TEST(JsonWriter, NestedValuesKeepCallOrderWithoutWhiteSpace) {
  JsonWriter json;
  // Keys stay in call order, z before a. The integer is the largest unsigned 64-bit value, which a
  // double could not hold exactly.
  json.begin_object()
      .key("z").number(-3.5)
      .key("a").begin_array().unsigned_integer(18446744073709551615u).boolean(true).boolean(false).end_array()
      .key("m").begin_object().end_object()
      .key("e").begin_array().end_array()
      .key("x").begin_array().begin_object().key("k").number(0.5).end_object().string("s").end_array()
      .end_object();
  EXPECT_EQ(json.text(), R"({"z":-3.5,"a":[18446744073709551615,true,false],"m":{},"e":[],"x":[{"k":0.5},"s"]})");
}

TEST(JsonWriter, StringsUseStandardEscapesOnly) {
  std::string out;
  // The slash, 0x7f and valid UTF-8 pass through; control characters without a short escape become
  // a four-digit hex escape.
  append_json_string(out, "q\" b\\ /\b\f\n\r\t\x01\x1f\x7f \xc3\xa9 \xe2\x82\xac");
  EXPECT_EQ(out, "\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9 \xe2\x82\xac\"");

  out.clear();
  // The length of 4 keeps the zero byte in; the invalid byte 0xff becomes U+FFFD, three bytes in
  // UTF-8.
  append_json_string(out, std::string("a\0b\xff", 4));
  EXPECT_EQ(out, "\"a\\u0000b\xef\xbf\xbd\"");
}

TEST(JsonWriter, DoublesInShortestRoundTripForm) {
  // Whole numbers below 1e16 keep a .0, exponents take over from there, and NaN and infinity,
  // which JSON lacks, become null.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.0, "123456.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_number(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace korvane::common
