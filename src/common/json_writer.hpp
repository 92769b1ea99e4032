// JsonWriter: builds compact JSON text in exactly the order of the calls, for
// documents whose bytes are fixed (key order, number form, no white space).
// Keys keep insertion order and are never checked for repeats; the caller
// pairs every key with one value and closes what it opens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::common {

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();

  // Inside an object: the key of the value written next.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& unsigned_integer(std::uint64_t value);
  JsonWriter& number(double value);
  JsonWriter& boolean(bool value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  std::vector<bool> container_empty_;  // one entry per open object or array
  bool after_key_ = false;
};

// Appends text as a JSON string: '"', '\\' and the characters below U+0020
// escaped (\b \f \n \r \t, else \u00xx); everything else, "/" included, as
// UTF-8 unchanged. Invalid UTF-8 becomes U+FFFD so the output stays valid.
void append_json_string(std::string& out, std::string_view text);

// Shortest form that reads back to the same double: 1.0, 0.5, 1e300,
// 1.5e-7, -0.0. Not-a-number and the infinities have no JSON form: null.
std::string json_number(double value);

}  // namespace korvane::common
