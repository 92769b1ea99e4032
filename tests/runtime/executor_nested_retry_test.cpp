// How a service call made inside a callback asks again after a refusal: the
// attempts are scripted here, each one refused by the worker given (as a
// worker of the callback's own executor refuses it) or answered, so the
// order in which the broker picks its workers is the test's to choose.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/nested_calls.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using errors::BusError;
using errors::BusErrorKind;

// What one attempt meets: a refusal by the worker with this watch key, or
// (0) an answer.
using Script = std::vector<std::uint64_t>;

const int kRound = 0;  // stands for the callback's executor
const CallbackHold kHold{.round = &kRound};

struct Scripted {
  Script script;
  std::size_t attempts = 0;
  std::vector<std::optional<std::chrono::nanoseconds>> given = {};
  // Called as the attempt's wait goes on.
  std::function<void(const std::function<bool()>&)> while_waiting = {};

  std::expected<std::string, BusError> operator()(const std::string& request_id,
                                                  std::optional<std::chrono::nanoseconds> timeout,
                                                  const std::function<bool()>& go_on) {
    given.push_back(timeout);
    const std::uint64_t worker = attempts < script.size() ? script[attempts] : 0;
    ++attempts;
    if (while_waiting) while_waiting(go_on);
    if (worker == 0) return "answer";
    EXPECT_TRUE(refuse_nested_request(request_id, WorkerPlace{.round = &kRound, .group = 7}, worker));
    return std::unexpected(BusError::no_worker("/inner"));
  }
};

std::expected<std::string, BusError> call(Scripted& scripted, std::optional<std::chrono::nanoseconds> timeout = {},
                                          const std::function<bool()>& keep_waiting = {}) {
  return call_inside_callback(kHold, "/inner", timeout, keep_waiting,
                              [&](const std::string& id, std::optional<std::chrono::nanoseconds> left,
                                  const std::function<bool()>& go_on) { return scripted(id, left, go_on); });
}

const std::string kWaitsOnRound =
    "service '/inner' waits on the round of this callback's own executor, which runs its server only after the "
    "callback returns";

// Other callers' requests take turns in between, so the broker may come back
// to a worker that refused before another server of the name had its turn.
TEST(ExecutorNestedRetry, ACallGivesUpOnlyOnceEachWorkerThatRefusedItDidSoThreeTimes) {
  struct Case {
    const char* name;
    Script script;
    std::size_t attempts;
    bool answered;
  };
  const Case cases[] = {
      {"answered at once", {}, 1, true},
      {"the same worker twice, then another server", {1, 1, 0}, 3, true},
      {"one worker, three times", {1, 1, 1, 0}, 3, false},
      {"two workers, one of them twice, then an answer", {1, 2, 1, 0}, 4, true},
      {"two workers, three times each", {1, 2, 1, 2, 1, 2, 0}, 6, false},
      // The caller knows only the workers that refused it.
      {"one worker three times, before a second had its turn", {1, 1, 1, 2, 0}, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted scripted{.script = c.script};
    const auto answer = call(scripted);
    EXPECT_EQ(scripted.attempts, c.attempts);
    if (c.answered) {
      EXPECT_EQ(answer, "answer");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().to_string(), kWaitsOnRound);
    }
  }
}

// A cancel that comes while a refused attempt waits ends the call there,
// however the caller's check answers when asked again (a signal check that
// looks only now and then says yes in between).
TEST(ExecutorNestedRetry, ACancelDuringARefusedAttemptIsNotAskedAgain) {
  int asked = 0;
  const std::function<bool()> keep_waiting = [&] { return ++asked != 2; };
  Scripted scripted{.script = {1, 1, 0}};
  scripted.while_waiting = [](const std::function<bool()>& go_on) {
    while (go_on()) {
    }
  };
  const auto answer = call(scripted, std::nullopt, keep_waiting);
  EXPECT_EQ(scripted.attempts, 1u);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), BusErrorKind::Cancelled);
}

// Each attempt may wait only what is left of the call's time-out, and the
// call ends with the time-out's own text once it has run out.
TEST(ExecutorNestedRetry, EachAttemptWaitsOnlyWhatIsLeftOfTheTimeOut) {
  Scripted scripted{.script = {1, 2}};
  scripted.while_waiting = [](const std::function<bool()>&) { std::this_thread::sleep_for(30ms); };
  const auto answer = call(scripted, 10s);
  ASSERT_EQ(answer, "answer");
  ASSERT_EQ(scripted.given.size(), 3u);
  for (std::size_t i = 0; i < scripted.given.size(); ++i) {
    ASSERT_TRUE(scripted.given[i]);
    EXPECT_LE(*scripted.given[i], 10s);
    if (i > 0) {
      EXPECT_LE(*scripted.given[i], *scripted.given[i - 1] - 30ms);
    }
  }

  Scripted late{.script = {1, 2, 3}};
  late.while_waiting = [](const std::function<bool()>&) { std::this_thread::sleep_for(30ms); };
  const auto timed_out = call(late, 40ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().to_string(), "service '/inner' timed out after 0.04s");
  EXPECT_GE(late.attempts, 1u);  // a loaded machine may take the whole time-out for one
  EXPECT_LE(late.attempts, 2u);
}

}  // namespace
}  // namespace korvane::runtime
