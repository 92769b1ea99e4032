/*
 * Checks how YAML text becomes parameters in a ParameterStore, from locating the mapping to
 * resolving scalars and reporting failures. Most tests pass a short literal to load_from_yaml_str
 * and compare the store's contents or the exact error text; the YamlFile fixture writes real files
 * for load_from_yaml_file. Loading declares names the store lacks and sets those it has,
 * converting to their declared kind. Entries are applied one at a time, so a refused entry ends
 * the load part of the way through.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <ostream>
#include <string>

#include "runtime/parameters.hpp"

namespace korvane::runtime_test {
namespace {

using runtime::Parameter;
using runtime::ParameterStore;
using runtime::ParameterValue;
using V = runtime::ParameterValue;

struct TableCase {
  const char* name;
  const char* yaml;
};

void PrintTo(const TableCase& c, std::ostream* out) { *out << c.name; }

class YamlParameterTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(YamlParameterTable, DeclaresMaxSpeedAsTheDouble) {
  ParameterStore store;
  ASSERT_TRUE(store.load_from_yaml_str(GetParam().yaml));
  EXPECT_EQ(store.list_all(), (std::vector<Parameter>{{"max_speed", V::Double(1.5)}}));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, YamlParameterTable,
    ::testing::Values(TableCase{"FlatMapping", "max_speed: 1.5\n"},
                      TableCase{"UnderRosParameters", "ros__parameters:\n  max_speed: 1.5\n"},
                      TableCase{"UnderWildcardNode", "/**:\n  ros__parameters:\n    max_speed: 1.5\n"},
                      TableCase{"RosParametersWinsOverWildcard",
                                "/**:\n  ros__parameters:\n    other: 1\nros__parameters:\n  max_speed: 1.5\n"},
                      TableCase{"QuotedKeysMatchToo", "\"ros__parameters\": {'max_speed': 1.5}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ValueCase {
  const char* name;
  const char* yaml_value;
  ParameterValue expected;
};

void PrintTo(const ValueCase& c, std::ostream* out) { *out << c.name; }

class YamlScalar : public ::testing::TestWithParam<ValueCase> {};

TEST_P(YamlScalar, ResolvesByTheCoreSchema) {
  const auto& c = GetParam();
  ParameterStore store;
  ASSERT_TRUE(store.load_from_yaml_str(std::string("v: ") + c.yaml_value + "\n"));
  const auto got = store.get("v");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value.debug(), c.expected.debug());
}

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The words yes and on, which YAML 1.1 reads as booleans, stay strings under the core schema, as
// does 1_000. Hex 0x1F is 16 + 15 = 31 and octal 0o17 is 8 + 7 = 15. Decimal digits beyond int64
// fall back to a double: 9223372036854775808 is the maximum plus one and, being 2^63, is held
// exactly. Quotes or !!str switch number and boolean detection off.
INSTANTIATE_TEST_SUITE_P(
    Table, YamlScalar,
    ::testing::Values(ValueCase{"True", "true", V::Bool(true)}, ValueCase{"CapitalFalse", "False", V::Bool(false)},
                      ValueCase{"YesStaysAString", "yes", V::String("yes")},
                      ValueCase{"OnStaysAString", "on", V::String("on")},
                      ValueCase{"Integer", "42", V::Integer(42)}, ValueCase{"PlusSign", "+5", V::Integer(5)},
                      ValueCase{"Negative", "-7", V::Integer(-7)}, ValueCase{"Hex", "0x1F", V::Integer(31)},
                      ValueCase{"Octal", "0o17", V::Integer(15)},
                      ValueCase{"Int64Maximum", "9223372036854775807", V::Integer(kI64Max)},
                      ValueCase{"Int64Minimum", "-9223372036854775808", V::Integer(kI64Min)},
                      ValueCase{"OneAboveInt64IsADouble", "9223372036854775808", V::Double(9223372036854775808.0)},
                      ValueCase{"Double", "1.5", V::Double(1.5)}, ValueCase{"Exponent", "1e3", V::Double(1000.0)},
                      ValueCase{"LeadingDot", ".25", V::Double(0.25)},
                      ValueCase{"TrailingDot", "-2.", V::Double(-2.0)},
                      ValueCase{"Infinity", ".inf", V::Double(kInfinity)},
                      ValueCase{"NegativeInfinity", "-.Inf", V::Double(-kInfinity)},
                      ValueCase{"QuotedNumberStaysAString", "\"42\"", V::String("42")},
                      ValueCase{"QuotedBoolStaysAString", "'true'", V::String("true")},
                      ValueCase{"StrTagMakesAString", "!!str 12", V::String("12")},
                      ValueCase{"PlainText", "hello world", V::String("hello world")},
                      ValueCase{"UnderscoresAreText", "1_000", V::String("1_000")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(YamlScalar, NanLoadsAsADoubleNan) {
  ParameterStore store;
  ASSERT_TRUE(store.load_from_yaml_str("v: .nan"));
  const auto value = store.get("v")->value.as_double();
  ASSERT_TRUE(value);
  EXPECT_TRUE(std::isnan(*value));
}

struct ErrorCase {
  const char* name;
  const char* yaml;
  std::string error;
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

class YamlLoadError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(YamlLoadError, FailsWithTheParameterYamlText) {
  const auto& c = GetParam();
  ParameterStore store;
  const auto loaded = store.load_from_yaml_str(c.yaml);
  ASSERT_FALSE(loaded);
  // The kind sets faults in the document apart from a value that a declared parameter refuses,
  // which comes back as ParameterTypeMismatch.
  EXPECT_EQ(loaded.error().kind(), errors::BusErrorKind::ParameterYaml);
  EXPECT_EQ(loaded.error().to_string(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, YamlLoadError,
    ::testing::Values(
        ErrorCase{"RootList", "- a\n- 2\n", "parameter yaml: expected a YAML mapping at root, got sequence [a, 2]"},
        ErrorCase{"RootScalar", "5\n", "parameter yaml: expected a YAML mapping at root, got integer 5"},
        ErrorCase{"NestedMapping", "motor:\n  rpm: 5\n",
                  "parameter yaml: unsupported parameter value (scalars only): mapping {rpm: 5}"},
        ErrorCase{"List", "gains: [1, 2]\n",
                  "parameter yaml: unsupported parameter value (scalars only): sequence [1, 2]"},
        ErrorCase{"KeyWithoutValue", "speed:\n", "parameter yaml: unsupported parameter value (scalars only): null"},
        ErrorCase{"ApplicationTag", "speed: !meters 3\n",
                  "parameter yaml: unsupported parameter value (scalars only): tagged !meters \"3\""},
        ErrorCase{"OtherNodeSectionsAreNotSearched", "/talker:\n  ros__parameters:\n    rate: 1\n",
                  "parameter yaml: unsupported parameter value (scalars only): mapping {ros__parameters: {rate: 1}}"},
        ErrorCase{"IntegerKey", "5: five\n", "parameter yaml: parameter name must be a string"},
        ErrorCase{"NullKey", "~: nothing\n", "parameter yaml: parameter name must be a string"},
        ErrorCase{"TwoDocuments", "a: 1\n---\nb: 2\n", "parameter yaml: expected one YAML document, got 2"},
        ErrorCase{"UnclosedFlowSequence", "a: [1, 2\n",
                  "parameter yaml: line 2, column 1: end of sequence flow not found"},
        // A comma outside any flow collection, where the reader makes no
        // progress: it must end as an error, not as endless empty documents.
        ErrorCase{"CommaAloneAtTheRoot", ",\n", "parameter yaml: line 1, column 1: unexpected \",\""},
        ErrorCase{"CommaBeforeTheRootMapping", ",a: 1\n", "parameter yaml: line 1, column 1: unexpected \",\""},
        ErrorCase{"CommaAfterAFlowRoot", "{a: 1},\n", "parameter yaml: line 1, column 7: unexpected \",\""},
        ErrorCase{"CommaAfterABlockSequence", "- 1\n,\n", "parameter yaml: line 2, column 1: unexpected \",\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(YamlLoad, NullDocumentsAndEmptyMappingsLoadNothing) {
  for (const char* yaml : {"", "# just a comment\n", "~\n", "{}\n", "ros__parameters: {}\n"}) {
    // A root that resolves to null counts as an empty set of parameters, unlike the scalar 5 or a
    // list, which are errors.
    ParameterStore store;
    EXPECT_TRUE(store.load_from_yaml_str(yaml)) << yaml;
    EXPECT_EQ(store.size(), 0u) << yaml;
  }
}

// A plain 5 is an integer key and fails, but !!str makes it the string "5". The custom !label is
// ignored on a key, whereas a custom tag on a value is an error.
TEST(YamlLoad, TagsOnKeysAreLookedThrough) {
  ParameterStore store;
  ASSERT_TRUE(store.load_from_yaml_str("!!str 5: a\n!label rate: 2\n"));
  EXPECT_EQ(store.list_all(), (std::vector<Parameter>{{"5", V::String("a")}, {"rate", V::Integer(2)}}));
}

TEST(YamlLoad, SetsDeclaredParametersWithTheirConversions) {
  ParameterStore store;
  store.declare("gain", V::Double(0.0)).value();
  store.declare("count", V::Integer(0)).value();

  // Declared kinds win over the kinds in the text: 3 becomes the double 3.0 and 4.0 the integer 4.
  // "fresh" has no declaration, so it takes its kind from the text.
  ASSERT_TRUE(store.load_from_yaml_str("gain: 3\ncount: 4.0\nfresh: x\n"));

  EXPECT_EQ(store.list_all(), (std::vector<Parameter>{
                                  {"count", V::Integer(4)}, {"fresh", V::String("x")}, {"gain", V::Double(3.0)}}));
}

TEST(YamlLoad, AFailingEntryStopsTheLoadAndKeepsTheEntriesBeforeIt) {
  ParameterStore store;
  store.declare("second", V::Integer(1)).value();
  store.declare("third", V::Integer(1)).value();

  // Entries apply in document order with no rollback: "first" is declared and "second" set to 2
  // before 2.5 is refused for the integer "third", which keeps 1. "fourth" is never reached.
  const auto loaded = store.load_from_yaml_str("first: true\nsecond: 2\nthird: 2.5\nfourth: 4\n");

  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), errors::BusErrorKind::ParameterTypeMismatch);
  EXPECT_EQ(loaded.error().to_string(), "parameter 'third' type mismatch: expected integer, got double");
  EXPECT_EQ(store.list_all(), (std::vector<Parameter>{
                                  {"first", V::Bool(true)}, {"second", V::Integer(2)}, {"third", V::Integer(1)}}));
}

// Gives each test its own temporary directory, so file names cannot collide between tests or
// parallel runs.
class YamlFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six trailing X characters in this buffer, so the string must be mutable
    // and end in them, and dir_ can be taken from it only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-params-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Returns the full path of the new file. The stream is a temporary, so it is flushed and closed
  // at the end of its statement, before a caller can open the path.
  std::string write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  std::filesystem::path dir_;
};

TEST_F(YamlFile, LoadsTheFileLikeTheText) {
  ParameterStore store;
  ASSERT_TRUE(store.load_from_yaml_file(write("p.yaml", "/**:\n  ros__parameters:\n    name: tank\n    rate: 20\n")));
  EXPECT_EQ(store.list_all(), (std::vector<Parameter>{{"name", V::String("tank")}, {"rate", V::Integer(20)}}));
}

TEST_F(YamlFile, ReadFailuresNameThePathAndTheSystemErrorAndChangeNothing) {
  const std::string missing = (dir_ / "missing.yaml").string();
  // 0xE9 is an accented letter in Latin-1, but in UTF-8 it opens a three-byte sequence, which the
  // newline cannot continue.
  const std::string invalid = write("latin1.yaml", "name: caf\xe9\n");
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "parameter yaml: failed to read " + missing + ": No such file or directory"},
      {dir_.string(), "parameter yaml: failed to read " + dir_.string() + ": Is a directory"},
      {invalid, "parameter yaml: failed to read " + invalid + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    ParameterStore store;
    // An existing parameter makes any change by a failed load visible: nothing added, nothing
    // removed, value still 1.
    store.declare("kept", V::Integer(1)).value();
    const auto loaded = store.load_from_yaml_file(c.path);
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().to_string(), c.error);
    EXPECT_EQ(store.list_all(), (std::vector<Parameter>{{"kept", V::Integer(1)}}));
  }
}

}  // namespace
}  // namespace korvane::runtime_test
