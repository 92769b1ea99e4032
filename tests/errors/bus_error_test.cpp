/*
 * Checks the bus error type, the byte layout of error bodies and the chaining of context onto
 * errors. The tables pair an input with its expected result, and a failed check prints the row's
 * name. An error body is a code, a zero byte and a detail: the tests first parse hand-written
 * bytes, then feed build_error_body's output back into parse_error_body.
 */
#include "errors/bus_error.hpp"

#include <gtest/gtest.h>
#include <zmq.h>

#include <cerrno>
#include <optional>
#include <string>

#include "errors/error.hpp"

namespace korvane::errors {
namespace {

using namespace std::string_literals;

struct DisplayCase {
  const char* name;
  BusError error;
  std::string display;
};

TEST(BusError, DisplayTexts) {
  const DisplayCase cases[] = {
      {"no_worker", BusError::no_worker("/korvane/tank/reset"), "no worker for '/korvane/tank/reset'"},
      {"worker_died", BusError::worker_died("svc"), "worker died for 'svc'"},
      {"cancelled", BusError::cancelled("nav"), "cancelled 'nav'"},
      {"no_goal", BusError::no_goal(""), "no goal ''"},
      {"timeout_verbatim", BusError::timeout("service 'a' timed out after 0.5s"), "service 'a' timed out after 0.5s"},
      {"protocol_verbatim", BusError::protocol("bad frames"), "bad frames"},
      {"closed", BusError::closed(), "Executor is closed"},
      {"already_declared", BusError::parameter_already_declared("rate"), "parameter 'rate' is already declared"},
      {"not_declared", BusError::parameter_not_declared("rate"), "parameter 'rate' is not declared"},
      {"type_mismatch", BusError::parameter_type_mismatch("rate", "integer", "string"),
       "parameter 'rate' type mismatch: expected integer, got string"},
      {"yaml", BusError::parameter_yaml("bad indent"), "parameter yaml: bad indent"},
      {"zmq", BusError::zmq(EAGAIN), "zmq error: "s + zmq_strerror(EAGAIN)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display) << c.name;
    // Checks both directions: the zmq row must carry its errno as source, and a row of another
    // kind must carry none.
    EXPECT_EQ(c.error.source().has_value(), c.error.kind() == BusErrorKind::Zmq) << c.name;
  }
  EXPECT_EQ(BusError::zmq(EAGAIN).source(), EAGAIN);
  // These numbers pin the order of the kinds. They match the zero-based rows of the table above:
  // closed is row 6, zmq row 11.
  EXPECT_EQ(BusError::closed().index(), 6u);
  EXPECT_EQ(BusError::zmq(EINTR).index(), 11u);
}

TEST(BusError, DebugFormNamesVariantAndFields) {
  EXPECT_EQ(BusError::no_worker("a\"b").debug(), R"(NoWorker { name: "a\"b" })");
  EXPECT_EQ(BusError::timeout("t").debug(), R"(Timeout("t"))");
  EXPECT_EQ(BusError::closed().debug(), "Closed");
  EXPECT_EQ(BusError::parameter_type_mismatch("p", "bool", "double").debug(),
            R"(ParameterTypeMismatch { name: "p", expected: "bool", got: "double" })");
}

struct BodyCase {
  const char* name;
  std::string body;
  // An empty optional means the body is not taken for an error.
  std::optional<BusError> parsed;
};

TEST(ErrorBody, ParseTable) {
  // The s suffix keeps embedded zero bytes. Without it, "NO_GOAL\0" would shrink from 8 bytes to 7
  // and lose its separator. Each invalid UTF-8 byte becomes one U+FFFD, so \xFF\xFE gives two.
  const BodyCase cases[] = {
      {"no_worker", "NO_WORKER\0/korvane/tank/reset"s, BusError::no_worker("/korvane/tank/reset")},
      {"no_goal_empty_detail", "NO_GOAL\0"s, BusError::no_goal("")},
      {"code_without_zero_byte", "NO_WORKER", std::nullopt},
      {"code_followed_by_other_byte", "NO_WORKER\x01svc", std::nullopt},
      {"invalid_utf8_detail", "WORKER_DIED\0\xFF\xFE"s, BusError::worker_died("\uFFFD\uFFFD")},
      {"zero_inside_detail", "CANCELLED\0a\0b"s, BusError::cancelled("a\0b"s)},
      {"lower_case_code", "no_worker\0svc"s, std::nullopt},
      {"short_body", "NO_GO", std::nullopt},
      {"empty_body", "", std::nullopt},
      {"ordinary_payload", "hello world", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error_body(c.body), c.parsed) << c.name;
  }
}

TEST(ErrorBody, BuildRoundTripsThroughParse) {
  // The literal is split because "\0123" would be read as the octal escape \012 followed by a 3.
  EXPECT_EQ(build_error_body("NO_WORKER", "123456789"), "NO_WORKER\0"s "123456789");
  // Nine letters plus the zero byte make 10: the separator is written even when the detail is
  // empty, since parsing rejects a bare code.
  EXPECT_EQ(build_error_body("NO_WORKER", "").size(), 10u);
  for (const char* code : {"NO_WORKER", "WORKER_DIED", "CANCELLED", "NO_GOAL"}) {
    const auto parsed = parse_error_body(build_error_body(code, "/svc"));
    ASSERT_TRUE(parsed.has_value()) << code;
    EXPECT_EQ(parsed->text(), "/svc") << code;
  }
  EXPECT_EQ(parse_error_body(build_error_body("NO_GOAL", "nav"))->kind(), BusErrorKind::NoGoal);
}

TEST(ContextError, OutermostMessageAndChain) {
  // Each context call adds an outer level: message() gives the newest one, chain() joins them from
  // outermost to root cause.
  Error e = Error::from_zmq(EADDRINUSE).context("bind tcp://127.0.0.1:1").context("bind frontend");
  EXPECT_EQ(e.message(), "bind frontend");
  EXPECT_EQ(e.chain(), "bind frontend: bind tcp://127.0.0.1:1: zmq error: "s + zmq_strerror(EADDRINUSE));
}

}  // namespace
}  // namespace korvane::errors
