/*
 * Pins down how a ParameterStore declares, reads, sets, removes and lists named values. Plain
 * tests drive a store through short call sequences, while two parameterised suites feed table rows
 * into one test body: ParameterSet for conversions on set, ListParameters for prefix and depth
 * filtering. A parameter's kind is fixed by its declare, and later sets must fit it or be refused.
 * Each test builds its own store, so no state passes between them. Error texts are compared in
 * full, so their wording is part of the contract.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/parameters.hpp"

namespace korvane::runtime_test {
namespace {

using runtime::ListParametersResult;
using runtime::Parameter;
using runtime::ParameterStore;
using runtime::ParameterValue;
using V = runtime::ParameterValue;

TEST(ParameterStore, DeclareReturnsTheParameterAndASecondDeclareKeepsTheFirstValue) {
  ParameterStore store;
  EXPECT_EQ(store.declare("rate", V::Integer(10)), (Parameter{"rate", V::Integer(10)}));

  const auto again = store.declare("rate", V::String("fast"));

  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "parameter 'rate' is already declared");
  EXPECT_EQ(store.get("rate"), (Parameter{"rate", V::Integer(10)}));
}

TEST(ParameterStore, GetSetAndUndeclareOfAnUnknownNameFailNotDeclared) {
  ParameterStore store;
  store.declare("known", V::Bool(true)).value();
  const std::string text = "parameter 'missing' is not declared";

  EXPECT_EQ(store.get("missing").error().to_string(), text);
  EXPECT_EQ(store.set("missing", V::Bool(false)).error().to_string(), text);
  EXPECT_EQ(store.undeclare("missing").error().to_string(), text);
  EXPECT_EQ(store.size(), 1u);
}

TEST(ParameterStore, UndeclareRemovesSoTheNameCanBeDeclaredWithAnotherKind) {
  ParameterStore store;
  store.declare("mode", V::Integer(1)).value();

  ASSERT_TRUE(store.undeclare("mode"));
  EXPECT_EQ(store.get("mode").error().to_string(), "parameter 'mode' is not declared");
  // A set with a string would be refused while the integer is declared; after undeclare the name
  // carries no kind, so declare accepts a new one.
  EXPECT_TRUE(store.declare("mode", V::String("auto")));
  EXPECT_EQ(store.get("mode")->value, V::String("auto"));
}

// One row for ParameterSet. The helpers ok() and mismatch() fill it by position, so the member
// order must match their return lists.
struct SetCase {
  const char* name;
  ParameterValue stored;
  ParameterValue given;
  // The stored value afterwards, or the error text (the value then stays).
  std::optional<ParameterValue> result;
  std::string error;
};

void PrintTo(const SetCase& c, std::ostream* out) { *out << c.name; }

class ParameterSet : public ::testing::TestWithParam<SetCase> {};

TEST_P(ParameterSet, ConvertsOnlyWholeDoublesToIntegersAndIntegersToDoubles) {
  const auto& c = GetParam();
  ParameterStore store;
  store.declare("p", c.stored).value();

  // The store converts given to the kind of stored: Integer(0) set with Double(2.0) reads back as
  // Integer(2), while Double(2.5) has no exact integer and is refused.
  const auto set = store.set("p", c.given);

  if (c.result) {
    ASSERT_TRUE(set) << set.error().to_string();
    EXPECT_EQ(store.get("p")->value, *c.result) << store.get("p")->value.debug();
  } else {
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().to_string(), c.error);
    EXPECT_EQ(store.get("p")->value.debug(), c.stored.debug());
  }
}

// The bounds differ as doubles: kMin is -2^63 and exactly representable, but kMax is 2^63 - 1,
// which no double can hold.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

SetCase ok(const char* name, V stored, V given, V result) { return {name, stored, given, result, ""}; }
// Builds the expected text around 'p', the name the test body declares, so the two must change
// together. The empty result selects the failure branch.
SetCase mismatch(const char* name, V stored, V given, const char* expected, const char* got) {
  return {name, stored, given, std::nullopt,
          std::string("parameter 'p' type mismatch: expected ") + expected + ", got " + got};
}

// Finite whole doubles outside the int64 range clamp to the nearest bound: 2^63 is one above kMax
// and becomes kMax, while -2^63 fits exactly. Infinity and NaN are refused instead of clamped.
// Going the other way, 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to
// the even one, 9007199254740992.
INSTANTIATE_TEST_SUITE_P(
    Table, ParameterSet,
    ::testing::Values(
        ok("BoolTakesBool", V::Bool(false), V::Bool(true), V::Bool(true)),
        ok("IntegerTakesInteger", V::Integer(1), V::Integer(-5), V::Integer(-5)),
        ok("DoubleTakesDouble", V::Double(1.0), V::Double(0.25), V::Double(0.25)),
        ok("StringTakesString", V::String("a"), V::String(""), V::String("")),
        ok("IntegerTakesWholeDouble", V::Integer(0), V::Double(2.0), V::Integer(2)),
        ok("IntegerTakesNegativeWholeDouble", V::Integer(0), V::Double(-3.0), V::Integer(-3)),
        ok("IntegerTakesNegativeZero", V::Integer(7), V::Double(-0.0), V::Integer(0)),
        ok("IntegerSaturatesAtMaximum", V::Integer(0), V::Double(1e300), V::Integer(kMax)),
        ok("IntegerSaturatesAtTwoToThe63", V::Integer(0), V::Double(9223372036854775808.0), V::Integer(kMax)),
        ok("IntegerSaturatesAtMinimum", V::Integer(0), V::Double(-1e300), V::Integer(kMin)),
        ok("IntegerTakesMinimumExactly", V::Integer(0), V::Double(-9223372036854775808.0), V::Integer(kMin)),
        ok("DoubleTakesInteger", V::Double(0.5), V::Integer(3), V::Double(3.0)),
        ok("DoubleTakesNearestOfLargeInteger", V::Double(0.0), V::Integer(9007199254740993),
           V::Double(9007199254740992.0)),
        mismatch("IntegerRejectsFraction", V::Integer(4), V::Double(2.5), "integer", "double"),
        mismatch("IntegerRejectsInfinity", V::Integer(4), V::Double(kInf), "integer", "double"),
        mismatch("IntegerRejectsNan", V::Integer(4), V::Double(kNan), "integer", "double"),
        mismatch("IntegerRejectsBool", V::Integer(4), V::Bool(true), "integer", "bool"),
        mismatch("IntegerRejectsString", V::Integer(4), V::String("4"), "integer", "string"),
        mismatch("DoubleRejectsString", V::Double(1.0), V::String("1.0"), "double", "string"),
        mismatch("DoubleRejectsBool", V::Double(1.0), V::Bool(false), "double", "bool"),
        mismatch("StringRejectsBool", V::String("x"), V::Bool(true), "string", "bool"),
        mismatch("StringRejectsInteger", V::String("x"), V::Integer(1), "string", "integer"),
        mismatch("BoolRejectsInteger", V::Bool(true), V::Integer(1), "bool", "integer"),
        mismatch("BoolRejectsString", V::Bool(true), V::String("true"), "bool", "string")),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParameterStore, ListAllIsEmptyForAnEmptyStore) { EXPECT_TRUE(ParameterStore().list_all().empty()); }

TEST(ParameterStore, ListAllSortsNamesByTheirBytes) {
  ParameterStore store;
  // Byte order puts upper case (0x42) before the underscore (0x5F) and lower case (0x61 on), and a
  // name before its own extensions. The accented name starts with 0xC3; a comparison of signed
  // chars would move it to the front.
  for (const char* name : {"b", "\xc3\xa9t\xc3\xa9", "a.z", "B", "a", "_"}) store.declare(name, V::Bool(true)).value();

  std::vector<std::string> names;
  for (const auto& parameter : store.list_all()) names.push_back(parameter.name);

  EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "a", "a.z", "b", "\xc3\xa9t\xc3\xa9"}));
}

struct ListCase {
  const char* name;
  std::vector<std::string> stored;
  std::vector<std::string> prefixes;
  // 0 means no limit. Otherwise it caps the dot-separated segments, counted over the whole name
  // without a prefix and beyond the prefix with one.
  std::uint64_t depth;
  ListParametersResult expected;
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class ListParameters : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListParameters, SelectsByPrefixAndDepthAndListsLeadingPrefixes) {
  const auto& c = GetParam();
  ParameterStore store;
  for (const auto& name : c.stored) store.declare(name, V::Integer(0)).value();

  const auto listed = store.list_parameters(c.prefixes, c.depth);

  // Vector equality checks order too: asking for prefixes "z" and "x" must still list "x.1" before
  // "z.1".
  EXPECT_EQ(listed.names, c.expected.names);
  EXPECT_EQ(listed.prefixes, c.expected.prefixes);
}

const std::vector<std::string> kTree{"a", "a.b", "a.b.c", "ab"};

// Under prefix "a" with depth 1, "a.b" has one segment left and is listed, while "a.b.c" has two
// and is not. Listed prefixes come from the listed names alone, by cutting at each dot, so "a..b"
// gives "a" and "a.". Without a prefix "a..b" counts as three segments and exceeds depth 2; under
// prefix "a" the empty one is ignored and depth 1 is enough.
INSTANTIATE_TEST_SUITE_P(
    Table, ListParameters,
    ::testing::Values(
        ListCase{"NoPrefixUnlimited", kTree, {}, 0, {{"a", "a.b", "a.b.c", "ab"}, {"a", "a.b"}}},
        ListCase{"NoPrefixDepthOne", kTree, {}, 1, {{"a", "ab"}, {}}},
        ListCase{"NoPrefixDepthTwo", kTree, {}, 2, {{"a", "a.b", "ab"}, {"a"}}},
        ListCase{"PrefixDepthOne", kTree, {"a"}, 1, {{"a", "a.b"}, {"a"}}},
        ListCase{"PrefixUnlimited", kTree, {"a"}, 0, {{"a", "a.b", "a.b.c"}, {"a", "a.b"}}},
        ListCase{"PrefixWithoutDotIsNotAParent", {"motor", "motor2", "motor.rpm"}, {"motor"}, 0,
                 {{"motor", "motor.rpm"}, {"motor"}}},
        ListCase{"WholeNameAcceptedWhateverTheDepth", kTree, {"a.b.c"}, 1, {{"a.b.c"}, {"a", "a.b"}}},
        ListCase{"EmptyPrefixActsAsNoPrefix", kTree, {""}, 1, {{"a", "ab"}, {}}},
        ListCase{"AnyOfSeveralPrefixes", {"x.1", "y.1", "z.1"}, {"z", "x"}, 0, {{"x.1", "z.1"}, {"x", "z"}}},
        ListCase{"EmptySegmentsCountForPrefixes", {"a..b"}, {}, 0, {{"a..b"}, {"a", "a."}}},
        ListCase{"EmptySegmentsDoNotCountForDepthUnderPrefix", {"a..b"}, {"a"}, 1, {{"a..b"}, {"a", "a."}}},
        ListCase{"EmptySegmentsCountForDepthWithoutPrefix", {"a..b"}, {}, 2, {{}, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::runtime_test
