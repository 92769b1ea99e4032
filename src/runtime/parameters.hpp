// Node parameters: named, typed scalar settings declared with a default,
// read and changed at run time, listed by name prefix and depth, and loaded
// from YAML. Names are free text compared as exact bytes; '.' gives them the
// hierarchy that list_parameters walks.
//
// A parameter's kind never changes after it is declared; set() converts only
// a whole double into an integer parameter and an integer into a double one.
// The store has no lock: its node uses it from one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "errors/bus_error.hpp"

namespace korvane::runtime {

enum class ParameterKind { Bool, Integer, Double, String };

// "bool", "integer", "double", "string": the names error texts use.
const char* parameter_type_name(ParameterKind kind);

class ParameterValue {
 public:
  using Variant = std::variant<bool, std::int64_t, double, std::string>;

  static ParameterValue Bool(bool value) { return ParameterValue(std::in_place_index<0>, value); }
  static ParameterValue Integer(std::int64_t value) { return ParameterValue(std::in_place_index<1>, value); }
  static ParameterValue Double(double value) { return ParameterValue(std::in_place_index<2>, value); }
  static ParameterValue String(std::string value) { return ParameterValue(std::in_place_index<3>, std::move(value)); }

  ParameterKind kind() const { return static_cast<ParameterKind>(value_.index()); }
  const char* type_name() const { return parameter_type_name(kind()); }
  const Variant& variant() const { return value_; }

  std::optional<bool> as_bool() const;
  std::optional<std::int64_t> as_integer() const;
  std::optional<double> as_double() const;
  const std::string* as_string() const;

  // Diagnostic form: Bool(true), Integer(3), Double(1.5), String("a").
  std::string debug() const;

  bool operator==(const ParameterValue&) const = default;

 private:
  template <std::size_t I, class T>
  ParameterValue(std::in_place_index_t<I> index, T&& value) : value_(index, std::forward<T>(value)) {}

  Variant value_;
};

struct Parameter {
  std::string name;
  ParameterValue value;

  bool operator==(const Parameter&) const = default;
};

struct ListParametersResult {
  std::vector<std::string> names;
  std::vector<std::string> prefixes;

  bool operator==(const ListParametersResult&) const = default;
};

class ParameterStore {
 public:
  // Fails with ParameterAlreadyDeclared, keeping the stored value.
  std::expected<Parameter, errors::BusError> declare(const std::string& name, ParameterValue value);
  std::expected<Parameter, errors::BusError> get(const std::string& name) const;
  // Fails with ParameterNotDeclared or ParameterTypeMismatch; the stored
  // value is unchanged on failure.
  std::expected<void, errors::BusError> set(const std::string& name, ParameterValue value);
  std::expected<void, errors::BusError> undeclare(const std::string& name);

  // Every parameter, sorted by name as byte strings.
  std::vector<Parameter> list_all() const;
  // Names under any of `prefixes` (all names when none is given) within
  // `depth` segments (0: unlimited), sorted, with the dotted prefixes of the
  // names selected. A name is under prefix p when it is p or begins "p.".
  ListParametersResult list_parameters(const std::vector<std::string>& prefixes, std::uint64_t depth) const;

  // Declares the parameters the YAML mapping names and sets those already
  // declared. The table is the root mapping, or its "ros__parameters"
  // mapping, or "/**" -> "ros__parameters". Values must be scalars. A failing
  // entry stops the load; entries before it stay applied. Errors are
  // ParameterYaml, or set()'s own error for a declared parameter.
  std::expected<void, errors::BusError> load_from_yaml_str(std::string_view text);
  std::expected<void, errors::BusError> load_from_yaml_file(const std::string& path);

  std::size_t size() const { return values_.size(); }

 private:
  std::unordered_map<std::string, ParameterValue> values_;
};

}  // namespace korvane::runtime
