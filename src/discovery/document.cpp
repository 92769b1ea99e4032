/*
 * Writes a discovery document as JSON and reads one back, both driven by the same key table, in
 * which an index stands for a field. Reader moves one cursor over the text: document() picks the
 * object or array form, known keys go through field() into their member, and unknown ones are
 * skipped but still checked for form. The first fault is stored with its position while false
 * travels up the calls, and read_discover_json() turns it into the error string.
 */
#include "discovery/document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <limits>

#include "common/json_writer.hpp"
#include "common/text.hpp"

namespace korvane::discovery {
namespace {

// Keys in the order they are written, and in which the array form lists them.
constexpr std::array<std::string_view, 13> kKeys = {
    "brokerId",    "domainId",       "advertiseHost",  "apiUrl",         "messageXsub",
    "messageXpub", "serviceFrontend", "serviceBackend", "actionFrontend", "actionBackend",
    "ipcDir",      "inprocPrefix",   "consoleUrl"};
// The one number among the required slots. field() and the writer test for it before they use
// kRequired, whose entry here is a null member pointer.
constexpr std::size_t kDomainId = 1;
// Splits the table: indexes 0 to 9 belong to kRequired, 10 to 12 to kOptional after subtracting
// this value. A new key must enter kKeys and its member table at matching places, or values land
// in the wrong member.
constexpr std::size_t kFirstOptional = 10;

// Text members by key index; the domain id's slot is null.
constexpr std::array<std::string DiscoverResponse::*, kFirstOptional> kRequired = {
    &DiscoverResponse::broker_id,        nullptr,
    &DiscoverResponse::advertise_host,   &DiscoverResponse::api_url,
    &DiscoverResponse::message_xsub,     &DiscoverResponse::message_xpub,
    &DiscoverResponse::service_frontend, &DiscoverResponse::service_backend,
    &DiscoverResponse::action_frontend,  &DiscoverResponse::action_backend};
constexpr std::array<std::optional<std::string> DiscoverResponse::*, 3> kOptional = {
    &DiscoverResponse::ipc_dir, &DiscoverResponse::inproc_prefix, &DiscoverResponse::console_url};

constexpr std::string_view kExpectStruct = "struct DiscoverResponse";
constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectU32 = "u32";

// Nesting allowed in one document, the document itself included; deeper
// input is refused rather than risking the stack.
constexpr int kDepthLimit = 128;

// Takes an int so that the -1 which peek_ws() returns at the end of input can be passed and is
// simply no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// An unknown key gives kKeys.size(), which the caller tests for before using the index.
std::size_t key_index(std::string_view key) {
  return static_cast<std::size_t>(std::find(kKeys.begin(), kKeys.end(), key) - kKeys.begin());
}

// Uses one to four bytes by the size of the code point: U+00E9 is below 0x800 and becomes 0xC3
// 0xA9. Surrogates are not filtered here; escape() has to combine or refuse them first.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether a number that to_chars found out of range overflows (rather than
// underflows to zero): its decimal order of magnitude is far from zero
// either way, so a rough count of digits and exponent decides.
bool overflows(std::string_view token) {
  // Digits before the point count up from the first nonzero one, and zeros directly after the
  // point count down. `1e400` has order 1 and sums to 401, an overflow; `0.001e-400` has order -2
  // and sums to -402, an underflow.
  long order = 0;
  std::size_t i = token.front() == '-' ? 1 : 0;
  bool leading = true;
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (token[i] != '0') leading = false;
    if (!leading) ++order;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && is_digit(token[i]); ++i) {
      if (token[i] != '0') leading = false;
      if (leading) --order;
    }
  }
  long exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    // Steps past the `e` and looks at the sign. number() has already made sure that a digit
    // follows, so the index stays inside the token.
    const bool negative = token[++i] == '-';
    if (token[i] == '-' || token[i] == '+') ++i;
    // Capped at every digit, so an exponent with a long row of digits stays at 1,000,000,000.
    for (; i < token.size(); ++i) exponent = std::min(exponent * 10 + (token[i] - '0'), 1'000'000'000L);
    if (negative) exponent = -exponent;
  }
  return order + exponent > 0;
}

// A number as it stood in the text, before a field decides whether it fits.
struct Number {
  enum class Kind { Unsigned, Negative, Float };
  // Tells which of the three values below was set; the other two stay 0.
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;

  std::string describe() const {
    switch (kind) {
      case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_value);
      case Kind::Negative: return fmt::format("integer `{}`", negative_value);
      case Kind::Float: break;
    }
    return fmt::format("floating point `{}`", common::json_number(float_value));
  }
};

// Recursive-descent reader of one discovery document. Every step returns
// false after recording the first fault; positions are reported as a
// streaming reader would: the column is the count of bytes consumed on the
// line, so a fault found in a token lands just after it, and one found by
// looking at the next byte lands on that byte.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool document(DiscoverResponse& doc);
  const std::string& fault() const { return fault_; }

 private:
  bool fail_at(std::string_view message, std::size_t offset);
  // The two helpers differ in whether the faulty byte is already behind pos_. fail_peek() counts
  // it in, except at the end of the text, where there is no byte to count.
  bool fail_here(std::string_view message) { return fail_at(message, pos_); }
  bool fail_peek(std::string_view message) { return fail_at(message, std::min(text_.size(), pos_ + 1)); }

  int peek_ws();
  bool enter();
  void leave() { ++depth_left_; }

  bool object(DiscoverResponse& doc);
  bool array(DiscoverResponse& doc);
  bool next_item(bool first, char close, bool& more);
  bool member_key(std::string& key, bool validate);
  bool colon();

  bool field(std::size_t index, DiscoverResponse& doc);
  bool text_value(std::string& out);
  bool u32_value(std::uint32_t& out);
  bool invalid_type(std::string_view expected);

  bool skip_value();
  bool skip_array();
  bool skip_object();

  bool literal(std::string_view rest);
  bool number(Number& out, bool keep_value);
  bool string(std::string& out, bool validate);
  bool escape(std::string& out, bool validate);
  bool hex4(std::uint16_t& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = kDepthLimit;
  std::string fault_;
};

bool Reader::fail_at(std::string_view message, std::size_t offset) {
  const std::string_view before = text_.substr(0, offset);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const auto line = 1 + std::count(before.begin(), before.begin() + line_start, '\n');
  fault_ = fmt::format("{} at line {} column {}", message, line, offset - line_start);
  return false;
}

// Leaves the byte it returns unread, and gives -1 at the end. The unsigned cast keeps bytes from
// 0x80 up from turning negative and passing for the end.
int Reader::peek_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

// Tests after counting down from 128, so 127 open brackets pass and the 128th is refused. The
// bracket must still be unread, because fail_peek() places the fault on it.
bool Reader::enter() {
  if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
  return true;
}

bool Reader::document(DiscoverResponse& doc) {
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '{' && c != '[') return invalid_type(kExpectStruct);
  if (!enter()) return false;
  const bool ok = c == '{' ? object(doc) : array(doc);
  leave();
  if (!ok) return false;
  // Whitespace may follow the document, but nothing else.
  if (peek_ws() >= 0) return fail_peek("trailing characters");
  return true;
}

bool Reader::object(DiscoverResponse& doc) {
  ++pos_;  // '{'
  // Marks the known keys already read, in whatever order they come, to refuse a second one and to
  // find a missing one at the end.
  std::array<bool, kKeys.size()> seen{};
  std::string key;
  bool more = true;
  for (bool first = true;; first = false) {
    if (!next_item(first, '}', more)) return false;
    if (!more) break;
    if (!member_key(key, true)) return false;
    const std::size_t index = key_index(key);
    const bool known = index < kKeys.size();
    // Tested before the value is read. Unknown keys are not tracked, so they may repeat.
    if (known && seen[index]) {
      // Reported where the object would have had to close.
      if (peek_ws() == '}') ++pos_;
      return fail_here(fmt::format("duplicate field `{}`", kKeys[index]));
    }
    if (!colon()) return false;
    if (!(known ? field(index, doc) : skip_value())) return false;
    if (known) seen[index] = true;
  }
  ++pos_;  // '}'
  // Goes in table order, so the first missing key there is the one named. A missing domain id is
  // accepted and leaves doc.domain_id as it was.
  for (std::size_t i = 0; i < kFirstOptional; ++i) {
    if (i != kDomainId && !seen[i]) return fail_here(fmt::format("missing field `{}`", kKeys[i]));
  }
  return true;
}

// Elements are matched to keys by position. After the closing bracket `more` stays false and the
// loop only checks whether a required slot is still open: an array of four elements fails at i = 4
// with "invalid length 4".
bool Reader::array(DiscoverResponse& doc) {
  ++pos_;  // '['
  bool more = true;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (more && !next_item(i == 0, ']', more)) return false;
    if (more) {
      if (!field(i, doc)) return false;
    } else if (i < kFirstOptional && i != kDomainId) {
      ++pos_;  // ']'
      return fail_here(
          fmt::format("invalid length {}, expected {} with {} elements", i, kExpectStruct, kKeys.size()));
    }
  }
  // Reached with the closing bracket still unread, or with all fields read and a bracket due.
  const int c = peek_ws();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    // The argument is evaluated first, so peek_ws() has moved past any whitespace before
    // fail_peek() takes the position.
    return fail_peek(peek_ws() == ']' ? "trailing comma" : "trailing characters");
  }
  return fail_peek(c < 0 ? "EOF while parsing a list" : "trailing characters");
}

// Steps past the comma before the next member or element; `more` is false
// when the closing bracket (left in place) comes instead.
bool Reader::next_item(bool first, char close, bool& more) {
  const bool list = close == ']';
  const std::string_view eof = list ? "EOF while parsing a list" : "EOF while parsing an object";
  int c = peek_ws();
  more = c != close;
  if (!more) return true;
  // No comma is due before the first item. Later ones need it, and a closing bracket right after
  // the comma is refused: among skipped values `[]` passes and `[1,]` does not.
  if (first) return c < 0 ? fail_peek(eof) : true;
  if (c != ',') return fail_peek(c < 0 ? eof : list ? "expected `,` or `]`" : "expected `,` or `}`");
  ++pos_;
  c = peek_ws();
  if (c == close) return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing a value");
  return true;
}

bool Reader::member_key(std::string& key, bool validate) {
  if (peek_ws() != '"') return fail_peek("key must be a string");
  ++pos_;
  key.clear();
  return string(key, validate);
}

bool Reader::colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return true;
  }
  return fail_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

bool Reader::field(std::size_t index, DiscoverResponse& doc) {
  if (index == kDomainId) return u32_value(doc.domain_id);
  if (index < kFirstOptional) return text_value(doc.*kRequired[index]);
  auto& slot = doc.*kOptional[index - kFirstOptional];
  // Null is accepted for the optional fields alone; for a required one text_value() reports it as
  // an invalid type.
  if (peek_ws() == 'n') {
    ++pos_;
    slot.reset();
    return literal("ull");
  }
  // Read into a local first, so a faulty value leaves the slot as it was.
  std::string value;
  if (!text_value(value)) return false;
  slot = std::move(value);
  return true;
}

bool Reader::text_value(std::string& out) {
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '"') return invalid_type(kExpectString);
  ++pos_;
  out.clear();
  return string(out, true);
}

bool Reader::u32_value(std::uint32_t& out) {
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return invalid_type(kExpectU32);
  Number n;
  if (!number(n, true)) return false;
  if (n.kind == Number::Kind::Unsigned && n.unsigned_value <= std::numeric_limits<std::uint32_t>::max()) {
    out = static_cast<std::uint32_t>(n.unsigned_value);
    return true;
  }
  // A number with a fraction or exponent has the wrong type even when it is whole: `7.0` is an
  // "invalid type", while `4294967296` and `-1` are an "invalid value".
  const std::string_view problem = n.kind == Number::Kind::Float ? "invalid type" : "invalid value";
  return fail_here(fmt::format("{}: {}, expected {}", problem, n.describe(), kExpectU32));
}

// Reads the scalar that stands where something else was expected, so the
// message can name it; an opening bracket is named without reading on.
bool Reader::invalid_type(std::string_view expected) {
  // Returns false on every path. A scalar that is itself malformed reports its own fault in place
  // of the type mismatch.
  const int c = peek_ws();
  std::string what;
  if (c == 'n' || c == 't' || c == 'f') {
    ++pos_;
    if (!literal(c == 'n' ? "ull" : c == 't' ? "rue" : "alse")) return false;
    what = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == '"') {
    ++pos_;
    std::string text;
    if (!string(text, true)) return false;
    what = "string " + common::debug_quote(text);
  } else if (c == '[') {
    what = "sequence";
  } else if (c == '{') {
    what = "map";
  } else if (c == '-' || is_digit(c)) {
    Number n;
    if (!number(n, true)) return false;
    what = n.describe();
  } else {
    // The callers have ruled out the end of input, so this is a byte that starts no value.
    return fail_peek("expected value");
  }
  return fail_here(fmt::format("invalid type: {}, expected {}", what, expected));
}

// Steps over the value of an unknown member. Nesting beyond the document's own bracket can only
// arise here, through skip_array() and skip_object() calling back, and enter() bounds that
// recursion.
bool Reader::skip_value() {
  const int c = peek_ws();
  if (c == 'n' || c == 't' || c == 'f') {
    ++pos_;
    return literal(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
  }
  if (c == '"') {
    ++pos_;
    std::string ignored;
    return string(ignored, false);
  }
  if (c == '[' || c == '{') {
    if (!enter()) return false;
    ++pos_;
    const bool ok = c == '[' ? skip_array() : skip_object();
    leave();
    return ok;
  }
  if (c == '-' || is_digit(c)) {
    Number ignored;
    return number(ignored, false);
  }
  return fail_peek(c < 0 ? "EOF while parsing a value" : "expected value");
}

bool Reader::skip_array() {
  bool more = true;
  for (bool first = true;; first = false) {
    if (!next_item(first, ']', more)) return false;
    if (!more) break;
    if (!skip_value()) return false;
  }
  ++pos_;  // ']'
  return true;
}

// Unlike object(), this keeps no record of keys, so duplicates inside a skipped object pass.
bool Reader::skip_object() {
  bool more = true;
  std::string key;
  for (bool first = true;; first = false) {
    if (!next_item(first, '}', more)) return false;
    if (!more) break;
    if (!member_key(key, false) || !colon() || !skip_value()) return false;
  }
  ++pos_;  // '}'
  return true;
}

// The caller has consumed the first letter and passes the rest. The byte after the word is not
// examined: `nullx` passes here and fails when the next comma or bracket is looked for.
bool Reader::literal(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == text_.size()) return fail_here("EOF while parsing a value");
    if (text_[pos_++] != expected) return fail_here("expected ident");
  }
  return true;
}

// Checks the number's form and, when asked, its value: an integer that fits
// 64 bits stays exact, anything else becomes a double (a skipped number is
// never evaluated, so its size cannot fail).
bool Reader::number(Number& out, bool keep_value) {
  // Needs pos_ on a minus sign or a digit, which the callers have checked.
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == text_.size()) return fail_here("EOF while parsing a value");
  const char lead = text_[pos_++];
  if (!is_digit(lead)) return fail_here("invalid number");
  // A zero may not be followed by another digit: `0` and `0.5` pass, `01` does not.
  if (lead == '0' && pos_ < text_.size() && is_digit(text_[pos_])) return fail_peek("invalid number");
  while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  // Still equal to pos_ below only when neither fraction nor exponent followed, which marks the
  // token as an integer.
  const std::size_t integer_end = pos_;

  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ == text_.size()) return fail_peek("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail_peek("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ == text_.size()) return fail_here("EOF while parsing a value");
    if (!is_digit(text_[pos_++])) return fail_here("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (!keep_value) return true;

  const std::string_view token = text_.substr(start, pos_ - start);
  if (integer_end == pos_) {
    const char* digits = token.data() + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    // A magnitude above 2^64 - 1 fails here and goes on to be read as a double.
    if (std::from_chars(digits, token.data() + token.size(), magnitude).ec == std::errc()) {
      // 2^63 is the magnitude of the lowest int64 and one more than the highest, so it cannot be
      // cast and then negated; that value is set directly. Larger negative magnitudes become
      // doubles.
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (!negative) {
        out.kind = Number::Kind::Unsigned;
        out.unsigned_value = magnitude;
        return true;
      }
      // -0 has no integer form and reads as a floating point zero.
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        out.kind = Number::Kind::Negative;
        out.negative_value = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(magnitude);
        return true;
      }
    }
  }
  out.kind = Number::Kind::Float;
  const auto res = std::from_chars(token.data(), token.data() + token.size(), out.float_value);
  // The same error code covers too large and too small. Too large is refused; too small becomes a
  // zero that keeps its sign, so `-1e-400` reads as -0.0.
  if (res.ec == std::errc::result_out_of_range) {
    if (overflows(token)) return fail_here("number out of range");
    out.float_value = negative ? -0.0 : 0.0;
  }
  return true;
}

// After the opening quote. Skipped text (`validate` false) need only be well
// formed JSON; text that is kept must also be valid UTF-8 without lone
// surrogates.
bool Reader::string(std::string& out, bool validate) {
  for (;;) {
    if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
    const char c = text_[pos_++];
    if (c == '"') break;
    if (c == '\\') {
      if (!escape(out, validate)) return false;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The unsigned cast in the test keeps bytes from 0x80 up, which are parts of UTF-8
      // characters, from comparing as negative and being refused here.
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    } else {
      out += c;
    }
  }
  // Checked over the whole decoded text, so the fault is placed after the closing quote and not at
  // the bad byte.
  if (validate && !common::utf8_valid(out)) return fail_here("invalid unicode code point");
  return true;
}

// Entered with the backslash already consumed.
bool Reader::escape(std::string& out, bool validate) {
  if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
  switch (text_[pos_++]) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail_here("invalid escape");
  }
  std::uint16_t unit = 0;
  if (!hex4(unit)) return false;
  // In skipped text four hex digits are enough: nothing is appended and surrogates need no
  // partner.
  if (!validate) return true;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  // Outside the surrogate range the unit is the code point itself.
  if (unit < 0xD800 || unit > 0xDBFF) {
    append_utf8(out, unit);
    return true;
  }
  // A high surrogate stands for half a character, so the second escape must follow at once.
  for (const char expected : {'\\', 'u'}) {
    if (pos_ == text_.size()) return fail_here("EOF while parsing a string");
    if (text_[pos_++] != expected) return fail_here("unexpected end of hex escape");
  }
  std::uint16_t trail = 0;
  if (!hex4(trail)) return false;
  if (trail < 0xDC00 || trail > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  // Each half carries ten bits. For D83D and DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
  append_utf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{trail} - 0xDC00));
  return true;
}

bool Reader::hex4(std::uint16_t& out) {
  if (text_.size() - pos_ < 4) {
    // Moves to the end so that the fault is placed there and not at the start of the digits.
    pos_ = text_.size();
    return fail_here("EOF while parsing a string");
  }
  const char* begin = text_.data() + pos_;
  pos_ += 4;
  // All four are tested first because std::from_chars stops at the first byte it cannot use and
  // would still succeed on `12zz`.
  const bool all_hex = std::all_of(begin, begin + 4, [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (!all_hex || std::from_chars(begin, begin + 4, out, 16).ec != std::errc()) {
    return fail_here("invalid escape");
  }
  return true;
}

}  // namespace

// Members come out in table order. An empty optional is left out altogether and not written as
// null, while the domain id is written even when it is 0.
std::string write_discover_json(const DiscoverResponse& doc) {
  common::JsonWriter json;
  json.begin_object();
  for (std::size_t i = 0; i < kFirstOptional; ++i) {
    json.key(kKeys[i]);
    if (i == kDomainId) {
      json.unsigned_integer(doc.domain_id);
    } else {
      json.string(doc.*kRequired[i]);
    }
  }
  for (std::size_t i = kFirstOptional; i < kKeys.size(); ++i) {
    const auto& value = doc.*kOptional[i - kFirstOptional];
    if (value) json.key(kKeys[i]).string(*value);
  }
  return json.end_object().take();
}

std::expected<DiscoverResponse, std::string> read_discover_json(std::string_view json) {
  // Exceptions, such as a failed allocation, become the error string too. The document is returned
  // only after the whole text was accepted, so a caller gets no half-filled one.
  try {
    Reader reader(json);
    DiscoverResponse doc;
    if (!reader.document(doc)) return std::unexpected(reader.fault());
    return doc;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("reading JSON failed: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("reading JSON failed"));
  }
}

}  // namespace korvane::discovery
