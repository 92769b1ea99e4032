#include "common/json_writer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/text.hpp"

namespace korvane::common {

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_ += '{';
  container_empty_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  container_empty_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_ += '[';
  container_empty_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  container_empty_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  separate();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t value) {
  separate();
  out_ += fmt::format("{}", value);
  return *this;
}

JsonWriter& JsonWriter::number(double value) {
  separate();
  out_ += json_number(value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

// A value right after its key is already separated; anything else that is
// not the first item of its container needs a comma.
void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (container_empty_.empty()) return;
  if (!container_empty_.back()) out_ += ',';
  container_empty_.back() = false;
}

void append_json_string(std::string& out, std::string_view text) {
  if (!utf8_valid(text)) {
    append_json_string(out, utf8_lossy(text));
    return;
  }
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Takes the shortest digits from to_chars and lays them out without an
// exponent while the decimal point falls within 16 digits (or 5 leading
// zeros), with one otherwise; integral values keep a ".0" so they read back
// as floating point.
std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  const std::string sign = std::signbit(value) ? "-" : "";
  if (value == 0) return sign + "0.0";

  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);
  const std::size_t e = sci.find('e');
  std::string digits(sci.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the '.' after the first digit
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= length && point <= 16) {
    return sign + digits + std::string(point - length, '0') + ".0";
  }
  if (point > 0 && point <= 16) {
    return sign + digits.substr(0, point) + "." + digits.substr(point);
  }
  if (point > -5 && point <= 0) {
    return sign + "0." + std::string(-point, '0') + digits;
  }
  const std::string mantissa = length == 1 ? digits : digits.substr(0, 1) + "." + digits.substr(1);
  return fmt::format("{}{}e{}", sign, mantissa, exponent);
}

}  // namespace korvane::common
