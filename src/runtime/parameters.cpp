/*
 * Keeps declared parameters in an unordered map and answers listings by filtering their names and
 * then sorting them. A write passes through one conversion step that either yields a value of the
 * stored kind or refuses, which is what keeps a parameter's kind fixed while it is declared.
 * Listing splits names at dots, both to measure depth and to build the parent prefixes. Results
 * are copies, so later changes to the store do not reach them.
 */
#include "runtime/parameters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "common/text.hpp"

namespace korvane::runtime {

namespace {

using errors::BusError;

// Truncates toward zero, saturating at the 64-bit limits; the caller has
// ruled out fractions, infinities and NaN.
std::int64_t saturating_int64(double whole) {
  // 2^63 is exact as a double but one above the largest 64-bit integer, so the upper test must
  // include equality. -2^63 is itself a valid integer, so the lower test excludes it. Casting an
  // out-of-range double would be undefined behaviour.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (whole >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (whole < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(whole);
}

// The value a parameter of kind `stored` takes for `value`, if any.
std::optional<ParameterValue> convert_for(ParameterKind stored, const ParameterValue& value) {
  if (value.kind() == stored) return value;
  if (stored == ParameterKind::Integer && value.kind() == ParameterKind::Double) {
    const double d = *value.as_double();
    // The difference is zero only for finite whole numbers: 3.0 becomes 3, while 3.5 leaves 0.5
    // and is refused. Infinity minus infinity and NaN both give NaN, which fails the comparison.
    if (d - std::trunc(d) == 0.0) return ParameterValue::Integer(saturating_int64(d));
  }
  if (stored == ParameterKind::Double && value.kind() == ParameterKind::Integer) {
    // Integers beyond 2^53 in magnitude may be rounded: 9007199254740993 is stored as
    // 9007199254740992.
    return ParameterValue::Double(static_cast<double>(*value.as_integer()));
  }
  return std::nullopt;
}

// Empty segments are kept: "a..b" gives "a", "" and "b", and an empty name gives one empty
// segment. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view name) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const auto dot = name.find('.', start);
    if (dot == std::string_view::npos) {
      segments.push_back(name.substr(start));
      return segments;
    }
    segments.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
}

std::uint64_t segment_count(std::string_view name) {
  return static_cast<std::uint64_t>(std::count(name.begin(), name.end(), '.')) + 1;
}

// Unlike segment_count, this skips empty segments: "a..b" counts as 2 here and as 3 there.
std::uint64_t non_empty_segment_count(std::string_view text) {
  std::uint64_t count = 0;
  for (const auto segment : split_dots(text)) count += segment.empty() ? 0 : 1;
  return count;
}

bool within_depth(std::uint64_t segments, std::uint64_t depth) { return depth == 0 || segments <= depth; }

// Depth is counted below the prefix, not from the root. With prefix "arm", the name
// "arm.left.gain" leaves "left.gain", two segments, so depth 1 rejects it and depth 2 accepts it.
// The name equal to the prefix passes at any depth, and "army" fails because a dot must follow the
// prefix. An empty prefix matches every name and counts the whole of it.
bool prefix_accepts(std::string_view prefix, std::string_view name, std::uint64_t depth) {
  if (prefix.empty()) return within_depth(segment_count(name), depth);
  if (name == prefix) return true;
  if (name.size() <= prefix.size() || !name.starts_with(prefix) || name[prefix.size()] != '.') return false;
  return within_depth(non_empty_segment_count(name.substr(prefix.size() + 1)), depth);
}

bool passes_filter(const std::vector<std::string>& prefixes, std::string_view name, std::uint64_t depth) {
  if (prefixes.empty()) return within_depth(segment_count(name), depth);
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& prefix) { return prefix_accepts(prefix, name, depth); });
}

}  // namespace

const char* parameter_type_name(ParameterKind kind) {
  switch (kind) {
    case ParameterKind::Bool:
      return "bool";
    case ParameterKind::Integer:
      return "integer";
    case ParameterKind::Double:
      return "double";
    case ParameterKind::String:
      return "string";
  }
  return "unknown";
}

// The accessors never convert: each yields nothing when another kind is held, so an integer read
// through as_double() is empty.
std::optional<bool> ParameterValue::as_bool() const {
  if (const auto* v = std::get_if<bool>(&value_)) return *v;
  return std::nullopt;
}

std::optional<std::int64_t> ParameterValue::as_integer() const {
  if (const auto* v = std::get_if<std::int64_t>(&value_)) return *v;
  return std::nullopt;
}

std::optional<double> ParameterValue::as_double() const {
  if (const auto* v = std::get_if<double>(&value_)) return *v;
  return std::nullopt;
}

// Null for other kinds; otherwise the pointer refers into this value and is valid only while the
// value lives and keeps its string.
const std::string* ParameterValue::as_string() const { return std::get_if<std::string>(&value_); }

std::string ParameterValue::debug() const {
  switch (kind()) {
    case ParameterKind::Bool:
      return fmt::format("Bool({})", *as_bool());
    case ParameterKind::Integer:
      return fmt::format("Integer({})", *as_integer());
    case ParameterKind::Double:
      return fmt::format("Double({})", *as_double());
    case ParameterKind::String:
      return fmt::format("String({})", common::debug_quote(*as_string()));
  }
  return "?";
}

// The map takes a copy, so `value` is still intact to be moved into the returned parameter.
std::expected<Parameter, BusError> ParameterStore::declare(const std::string& name, ParameterValue value) {
  if (values_.contains(name)) return std::unexpected(BusError::parameter_already_declared(name));
  values_.emplace(name, value);
  return Parameter{name, std::move(value)};
}

std::expected<Parameter, BusError> ParameterStore::get(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::unexpected(BusError::parameter_not_declared(name));
  return Parameter{it->first, it->second};
}

std::expected<void, BusError> ParameterStore::set(const std::string& name, ParameterValue value) {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::unexpected(BusError::parameter_not_declared(name));
  // The conversion works on a const reference, so `value` can still name its type in the mismatch
  // error. The stored value is replaced only after the conversion succeeded.
  auto converted = convert_for(it->second.kind(), value);
  if (!converted) {
    return std::unexpected(BusError::parameter_type_mismatch(name, it->second.type_name(), value.type_name()));
  }
  it->second = std::move(*converted);
  return {};
}

// Removing the entry also drops its kind, so the name can be declared again with a different one.
std::expected<void, BusError> ParameterStore::undeclare(const std::string& name) {
  if (values_.erase(name) == 0) return std::unexpected(BusError::parameter_not_declared(name));
  return {};
}

std::vector<Parameter> ParameterStore::list_all() const {
  std::vector<Parameter> all;
  all.reserve(values_.size());
  for (const auto& [name, value] : values_) all.push_back(Parameter{name, value});
  // std::string's ordering compares as unsigned bytes, so this is byte order.
  std::sort(all.begin(), all.end(), [](const Parameter& a, const Parameter& b) { return a.name < b.name; });
  return all;
}

ListParametersResult ParameterStore::list_parameters(const std::vector<std::string>& prefixes,
                                                     std::uint64_t depth) const {
  ListParametersResult result;
  for (const auto& entry : values_) {
    if (passes_filter(prefixes, entry.first, depth)) result.names.push_back(entry.first);
  }
  std::sort(result.names.begin(), result.names.end());
  // The set removes duplicates and keeps the prefixes sorted: "arm.gain" and "arm.rate" together
  // yield "arm" once.
  std::set<std::string> leading;
  for (const auto& name : result.names) {
    const auto segments = split_dots(name);
    std::string prefix;
    // Stops before the last segment, so a name is not its own prefix: "a.b.c" yields "a" and
    // "a.b", and a name without dots yields none.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      // Tests the index rather than whether `prefix` is empty, so a leading dot survives: "..a"
      // yields "" and ".".
      if (i > 0) prefix += '.';
      prefix += segments[i];
      leading.insert(prefix);
    }
  }
  result.prefixes.assign(leading.begin(), leading.end());
  return result;
}

}  // namespace korvane::runtime
