/*
 * Exercises the logging macros and the process-wide sink and level behind them: when a line is
 * formatted, which lines reach a sink, and what a throwing sink does to the caller. Tests either
 * install a LogCapture, log through the macros and compare the stored entries, or call set_sink
 * and set_level themselves. Since sink and level are shared by the whole process, each test runs
 * on the fixture, whose TearDown removes the sink and sets the level to Off.
 */
#include "common/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace korvane::common::log {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::LogEntry;

constexpr std::string_view kTarget = "korvane::common::log_test";

// Counts how often a log argument is formatted.
struct Probe {
  std::atomic<int>* formatted;
};

}  // namespace
}  // namespace korvane::common::log

// A specialization of fmt::formatter cannot be declared inside korvane's namespace, so that
// namespace is closed before it and reopened after. Inheriting from the int formatter supplies
// parse, which lets Probe be used with a plain "{}".
template <>
struct fmt::formatter<korvane::common::log::Probe> : fmt::formatter<int> {
  // The probe is const but only holds a pointer, so the counter can still be raised here. The text
  // printed is the count after the increment.
  auto format(const korvane::common::log::Probe& probe, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(++*probe.formatted, ctx);
  }
};

namespace korvane::common::log {
namespace {

class NullSink : public Sink {
 public:
  void write(Level, std::string_view, std::string_view) override {}
};

class ThrowingSink : public Sink {
 public:
  void write(Level, std::string_view, std::string_view) override { throw std::runtime_error("sink failed"); }
};

// Restores the global facade whatever a test leaves behind.
class LogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_sink(nullptr);
    set_level(Level::Off);
  }
};

// Each row leaves out at least one condition an Info line needs. Every row sets both sink and
// level, so nothing carries over from the row before it.
TEST_F(LogTest, NothingIsFormattedUnlessASinkIsInstalledAndTheLevelAllowsIt) {
  struct Row {
    const char* name;
    bool install_sink;
    Level level;
  };
  const Row rows[] = {
      {"defaults: no sink, level off", false, Level::Off},
      {"level trace without a sink", false, Level::Trace},
      {"sink with level off", true, Level::Off},
      {"sink with a level above the line's", true, Level::Warn},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_sink(row.install_sink ? std::make_shared<NullSink>() : nullptr);
    set_level(row.level);
    std::atomic<int> formatted{0};
    KORVANE_INFO(kTarget, "value {}", Probe{&formatted});
    // A count of 0 shows that the argument was never turned into text, which is stronger than
    // showing that no text came out.
    EXPECT_EQ(formatted.load(), 0);
    EXPECT_FALSE(enabled(Level::Info, kTarget));
  }
}

TEST_F(LogTest, LinesAtOrAboveTheLevelReachTheSinkWithTargetAndFormattedText) {
  LogCapture capture(Level::Info);
  KORVANE_ERROR(kTarget, "e {}", 1);
  KORVANE_WARN(kTarget, "w {}", "two");
  KORVANE_INFO("korvane::broker::service_bus", "{} connected to {}", "client", "tcp://127.0.0.1:1");
  KORVANE_DEBUG(kTarget, "d");
  KORVANE_TRACE(kTarget, "t");
  // Off is a threshold and not a severity to log at, so this line must be dropped although the
  // sink is installed. With Debug and Trace below Info, three of the six lines remain.
  KORVANE_LOG(Level::Off, kTarget, "never");

  const std::vector<LogEntry> entries = capture.entries();
  // Must be an ASSERT: with fewer than three entries the indexing below would read past the end.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(LogCapture::line(Level::Error, std::string(kTarget), "e 1")(entries[0]));
  EXPECT_TRUE(LogCapture::line(Level::Warn, std::string(kTarget), "w two")(entries[1]));
  EXPECT_TRUE(LogCapture::line(Level::Info, "korvane::broker::service_bus", "client connected to tcp://127.0.0.1:1")(
      entries[2]));
}

// Inner is destroyed first, which brings back outer and its Warn level, so the second Debug line
// is dropped and outer holds one entry. Once outer goes too, the level is back at the Off that was
// set before it.
TEST_F(LogTest, CapturesNestAndRestoreThePreviousSinkAndLevel) {
  {
    LogCapture outer(Level::Warn);
    {
      LogCapture inner(Level::Debug);
      KORVANE_DEBUG(kTarget, "to inner");
      EXPECT_TRUE(inner.find(LogCapture::line(Level::Debug, std::string(kTarget), "to inner")));
    }
    KORVANE_DEBUG(kTarget, "below outer level");
    KORVANE_WARN(kTarget, "to outer");
    const auto entries = outer.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "to outer");
  }
  EXPECT_EQ(level(), Level::Off);
  EXPECT_FALSE(enabled(Level::Error, kTarget));
}

TEST_F(LogTest, AThrowingSinkDoesNotEscapeTheLoggingCall) {
  set_sink(std::make_shared<ThrowingSink>());
  // Trace lets the Error line through, so write is really called and throws.
  set_level(Level::Trace);
  EXPECT_NO_THROW(KORVANE_ERROR(kTarget, "boom"));
}

TEST_F(LogTest, LinesFromManyThreadsAreAllCapturedAndCanBeAwaited) {
  LogCapture capture;
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) KORVANE_TRACE(kTarget, "thread {} line {}", t, i);
    });
  }
  const auto last = capture.wait_for(LogCapture::line(Level::Trace, std::string(kTarget), "thread 3 line 499"), 10s);
  for (auto& thread : threads) thread.join();
  // Asserted after the joins because an early return with joinable threads would end the process
  // through std::terminate.
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(capture.entries().size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(LogTest, WaitForGivesUpAtItsDeadlineWhenNoLineMatches) {
  LogCapture capture;
  KORVANE_INFO(kTarget, "something else");
  EXPECT_FALSE(capture.wait_for(LogCapture::line(Level::Info, std::string(kTarget), "missing"), 20ms).has_value());
}

}  // namespace
}  // namespace korvane::common::log
