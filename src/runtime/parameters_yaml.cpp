// YAML loading of ParameterStore. yaml-cpp reads the text; plain scalars are
// resolved here by the YAML 1.2 core schema (so `yes` and `on` stay strings,
// `0x1F` is an integer), since yaml-cpp leaves scalars untyped.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "common/text.hpp"
#include "runtime/parameters.hpp"

namespace korvane::runtime {

namespace {

using errors::BusError;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kPlainTag = "?";
// yaml-cpp's tag for a quoted scalar, and the non-specific tag "!".
constexpr std::string_view kNonPlainTag = "!";

struct Null {};
using Scalar = std::variant<Null, bool, std::int64_t, double, std::string>;

// Unlike std::all_of, this is false for empty text: a lone "+" or a bare "0x" leaves nothing
// behind its sign or prefix and must stay a string.
bool all_of(std::string_view text, bool (*pred)(char)) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view drop_sign(std::string_view text) {
  return !text.empty() && (text[0] == '+' || text[0] == '-') ? text.substr(1) : text;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view text) {
  std::string_view rest = drop_sign(text);
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < rest.size() && is_dec(rest[i])) ++i;
    return i - start;
  };
  // A leading dot needs digits after it, while digits before a dot make the ones after it
  // optional: ".5" and "1." pass, a lone "." fails.
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < rest.size() && rest[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == rest.size();
}

// Locale-independent: the process locale may use a decimal comma.
double parse_c_double(const std::string& text) {
  // Made once, on first use, and kept for the life of the process. The call below asks for no end
  // pointer because callers pass only text already known to have the form of a number. One too
  // large for a double, such as "1e999", becomes infinity.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// An unsigned number in base 8 or 16: an integer while it fits, else the
// nearest double.
Scalar parse_radix(std::string_view digits, int base) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // The unsigned type reaches past the signed range, so a value that parses may still be too
  // large: 0x7FFFFFFFFFFFFFFF is the last one returned as an integer, and 0x8000000000000000 goes
  // on to the loop below.
  if (ec == std::errc() && end == digits.data() + digits.size() &&
      value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value);
  }
  double wide = 0.0;
  for (const char c : digits) {
    // Setting bit 0x20 turns an upper-case letter into its lower-case form, so 'F' and 'f' both
    // give 5 + 10 = 15.
    const int digit = is_dec(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    wide = wide * base + digit;
  }
  return wide;
}

// Expects an optional sign and at least one digit, which resolve_plain checks first; reading
// text[0] relies on that. "+42" gives 42, and "9223372036854775808", one past the largest signed
// value, comes back as a double.
Scalar parse_decimal(std::string_view text) {
  // from_chars accepts a leading '-' but not a '+', so only the plus has to go.
  const std::string_view unsigned_text = text[0] == '+' ? text.substr(1) : text;
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value, 10);
  if (ec == std::errc() && end == unsigned_text.data() + unsigned_text.size()) return value;
  // Out of the signed 64-bit range.
  return parse_c_double(std::string(text));
}

// NaN is compared with the whole text, so a signed "-.nan" stays a string, whereas infinity is
// compared after one sign is dropped.
std::optional<double> parse_special_float(std::string_view text) {
  for (const auto nan : {".nan", ".NaN", ".NAN"}) {
    if (text == nan) return std::numeric_limits<double>::quiet_NaN();
  }
  const std::string_view rest = drop_sign(text);
  for (const auto inf : {".inf", ".Inf", ".INF"}) {
    if (rest == inf) return text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  return std::nullopt;
}

// The YAML 1.2 core schema's resolution of a plain scalar.
Scalar resolve_plain(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return Null{};
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  // Whole numbers are tested before floats because is_core_float would accept them as well and
  // turn every integer into a double. Leading zeros do not mean octal here: "010" is ten.
  if (all_of(drop_sign(text), is_dec)) return parse_decimal(text);
  // The prefix must open the text, so a signed "-0o17" stays a string, while "0o17" gives 1 * 8 +
  // 7 = 15.
  if (text.starts_with("0o") && all_of(std::string_view(text).substr(2), is_oct)) {
    return parse_radix(std::string_view(text).substr(2), 8);
  }
  if (text.starts_with("0x") && all_of(std::string_view(text).substr(2), is_hex)) {
    return parse_radix(std::string_view(text).substr(2), 16);
  }
  if (is_core_float(text)) return parse_c_double(text);
  if (auto special = parse_special_float(text)) return *special;
  return text;
}

bool is_core_tag(const std::string& tag) { return tag.starts_with(kCoreTagPrefix); }

// A scalar under an explicit core tag (!!str, !!int, ...) is that type or
// nothing; any other tag makes an application value, which has no scalar.
std::optional<Scalar> resolve_tagged(const std::string& tag, const std::string& text) {
  const std::string_view type = std::string_view(tag).substr(kCoreTagPrefix.size());
  if (type == "str") return Scalar(text);
  // The text is resolved as if it were plain, even if it was quoted, and the outcome must agree
  // with the tag: `!!int 0x1F` gives 31, `!!int 3.5` gives nothing. An integer too large for 64
  // bits resolves to a double, so it fails `!!int` but passes `!!float`.
  const Scalar plain = resolve_plain(text);
  if (type == "bool" && std::holds_alternative<bool>(plain)) return plain;
  if (type == "int" && std::holds_alternative<std::int64_t>(plain)) return plain;
  if (type == "float" && std::holds_alternative<double>(plain)) return plain;
  if (type == "float" && std::holds_alternative<std::int64_t>(plain)) {
    return static_cast<double>(std::get<std::int64_t>(plain));
  }
  return std::nullopt;
}

// The scalar a value node stands for; none for collections, nulls and
// values under application tags.
std::optional<Scalar> value_scalar(const YAML::Node& node) {
  if (!node.IsScalar()) return std::nullopt;
  const std::string& tag = node.Tag();
  if (tag == kPlainTag) return resolve_plain(node.Scalar());
  if (tag == kNonPlainTag) return Scalar(node.Scalar());
  if (is_core_tag(tag)) return resolve_tagged(tag, node.Scalar());
  return std::nullopt;
}

// A key's name: its tag, whatever it is, is looked through.
std::optional<std::string> key_name(const YAML::Node& key) {
  if (!key.IsScalar()) return std::nullopt;
  const std::string& tag = key.Tag();
  // Quoted keys and `!!str` keys are taken letter for letter, so a quoted "5" is a name. Any other
  // key is resolved like a plain value and is a name only if that gives a string; a bare 5 or true
  // is not.
  const bool verbatim = tag == kNonPlainTag || tag == std::string(kCoreTagPrefix) + "str";
  const Scalar scalar = verbatim ? Scalar(key.Scalar()) : resolve_plain(key.Scalar());
  if (const auto* text = std::get_if<std::string>(&scalar)) return *text;
  return std::nullopt;
}

std::string emit_flow(const YAML::Node& node) {
  YAML::Emitter out;
  out.SetMapFormat(YAML::Flow);
  out.SetSeqFormat(YAML::Flow);
  out << node;
  return out.good() ? std::string(out.c_str()) : std::string("?");
}

// Diagnostic rendering of a node for error texts.
std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return "null";
    case YAML::NodeType::Sequence:
      return "sequence " + emit_flow(node);
    case YAML::NodeType::Map:
      return "mapping " + emit_flow(node);
    case YAML::NodeType::Scalar:
      break;
  }
  const auto scalar = value_scalar(node);
  // No scalar here means an application tag, or a core tag that the text does not fit, so the tag
  // and the raw text are shown.
  if (!scalar) return fmt::format("tagged {} {}", node.Tag(), common::debug_quote(node.Scalar()));
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) return "null";
        if constexpr (std::is_same_v<T, bool>) return fmt::format("bool {}", v);
        if constexpr (std::is_same_v<T, std::int64_t>) return fmt::format("integer {}", v);
        if constexpr (std::is_same_v<T, double>) return fmt::format("double {}", v);
        if constexpr (std::is_same_v<T, std::string>) return fmt::format("string {}", common::debug_quote(v));
      },
      *scalar);
}

std::optional<ParameterValue> to_parameter_value(const Scalar& scalar) {
  if (const auto* b = std::get_if<bool>(&scalar)) return ParameterValue::Bool(*b);
  if (const auto* i = std::get_if<std::int64_t>(&scalar)) return ParameterValue::Integer(*i);
  if (const auto* d = std::get_if<double>(&scalar)) return ParameterValue::Double(*d);
  if (const auto* s = std::get_if<std::string>(&scalar)) return ParameterValue::String(*s);
  return std::nullopt;
}

// The value of the first entry whose key is exactly `name`, if it is a mapping.
std::optional<YAML::Node> mapping_under(const YAML::Node& map, std::string_view name) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    // The first matching key settles the matter: if its value is not a mapping, later entries of
    // the same name are not looked at. A key that is not a string gives an empty optional, which
    // equals no name.
    if (key_name(it->first) == name) {
      if (it->second.IsMap()) return it->second;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

YAML::Node parameter_table(const YAML::Node& root) {
  if (auto table = mapping_under(root, "ros__parameters")) return *table;
  if (auto section = mapping_under(root, "/**")) {
    if (auto table = mapping_under(*section, "ros__parameters")) return *table;
  }
  return root;
}

BusError reader_error(const YAML::Exception& e) {
  // Marks count lines and columns from 0, the message from 1. An exception without a position has
  // a null mark, and its text goes out alone.
  if (e.mark.is_null()) return BusError::parameter_yaml(e.msg);
  return BusError::parameter_yaml(fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
}

// Counts the documents of a stream and notes where each starts; the events
// themselves are of no interest.
class DocumentCounter final : public YAML::EventHandler {
 public:
  // Each document overwrites the mark, so count_documents reads it after every round and remembers
  // the previous position itself.
  void OnDocumentStart(const YAML::Mark& mark) override { start_ = mark; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

  const YAML::Mark& start() const { return start_; }

 private:
  YAML::Mark start_ = YAML::Mark::null_mark();
};

// The number of documents in `text`. The reader, handed a token it cannot
// place (a ',' outside any flow collection), reports an empty document at
// the same spot again and again without consuming anything; loading every
// document then never ends and exhausts memory. Such a stall is an error.
std::expected<std::size_t, BusError> count_documents(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentCounter counter;
  std::size_t count = 0;
  std::optional<int> previous_start;
  while (parser.HandleNextDocument(counter)) {
    const YAML::Mark& start = counter.start();
    if (previous_start == start.pos) {
      // A negative position is raised to 0 before the cast to an unsigned type, and one at the end
      // of the text has no character to quote.
      const auto at = static_cast<std::size_t>(std::max(start.pos, 0));
      const std::string what = at < text.size() ? common::debug_quote(text.substr(at, 1)) : "end of input";
      return std::unexpected(BusError::parameter_yaml(
          fmt::format("line {}, column {}: unexpected {}", start.line + 1, start.column + 1, what)));
    }
    previous_start = start.pos;
    ++count;
  }
  return count;
}

std::expected<YAML::Node, BusError> read_document(std::string_view text) {
  const std::string owned(text);
  try {
    // The documents are counted first because YAML::Load reads just the first one and would drop
    // the rest silently. Both passes run inside the try, so a syntax error from either becomes a
    // BusError.
    auto count = count_documents(owned);
    if (!count) return std::unexpected(std::move(count.error()));
    // Text without a document, such as an empty string, gives a null node, which
    // load_from_yaml_str accepts as nothing to load.
    if (*count == 0) return YAML::Node();
    if (*count > 1) {
      return std::unexpected(BusError::parameter_yaml(fmt::format("expected one YAML document, got {}", *count)));
    }
    return YAML::Load(owned);
  } catch (const YAML::Exception& e) {
    return std::unexpected(reader_error(e));
  }
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::generic_category().message(errno));
  std::string text;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause is saved first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::generic_category().message(err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a character may be split between two chunks.
  if (!common::utf8_valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

// Entries are stored one by one as they are read: when one is refused, the load stops there and
// those before it stay in the store.
std::expected<void, BusError> ParameterStore::load_from_yaml_str(std::string_view text) {
  auto root = read_document(text);
  if (!root) return std::unexpected(std::move(root.error()));
  if (root->IsNull()) return {};
  if (!root->IsMap()) {
    return std::unexpected(
        BusError::parameter_yaml(fmt::format("expected a YAML mapping at root, got {}", describe(*root))));
  }
  try {
    const YAML::Node table = parameter_table(*root);
    for (auto it = table.begin(); it != table.end(); ++it) {
      const auto name = key_name(it->first);
      if (!name) return std::unexpected(BusError::parameter_yaml("parameter name must be a string"));
      const auto scalar = value_scalar(it->second);
      const auto value = scalar ? to_parameter_value(*scalar) : std::nullopt;
      if (!value) {
        return std::unexpected(BusError::parameter_yaml(
            fmt::format("unsupported parameter value (scalars only): {}", describe(it->second))));
      }
      // A new name is inserted directly; one already present goes through set, whose refusal ends
      // the load. A name repeated within the document takes that second path when it comes up
      // again.
      if (values_.contains(*name)) {
        if (auto set_result = set(*name, *value); !set_result) return set_result;
      } else {
        values_.emplace(*name, *value);
      }
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(BusError::parameter_yaml(e.msg));
  }
  return {};
}

std::expected<void, BusError> ParameterStore::load_from_yaml_file(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(BusError::parameter_yaml(fmt::format("failed to read {}: {}", path, text.error())));
  return load_from_yaml_str(*text);
}

}  // namespace korvane::runtime
