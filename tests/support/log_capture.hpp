// Captures log lines for the lifetime of a test. Construction installs a
// collecting sink at the given level; destruction restores the sink and level
// that were in place. Captures nest.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace korvane::test_support {

struct LogEntry {
  common::log::Level level;
  std::string target;
  std::string message;
};

// Printed by GoogleTest in failure messages.
void PrintTo(const LogEntry& entry, std::ostream* out);

class LogCapture {
 public:
  using Predicate = std::function<bool(const LogEntry&)>;

  explicit LogCapture(common::log::Level level = common::log::Level::Trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> entries() const;

  // The first captured entry matching `pred`, waiting up to `timeout` for one
  // to arrive from any thread.
  std::optional<LogEntry> wait_for(const Predicate& pred, std::chrono::milliseconds timeout) const;

  // Same, without waiting.
  std::optional<LogEntry> find(const Predicate& pred) const;

  // Matches one exact line.
  static Predicate line(common::log::Level level, std::string target, std::string message);

 private:
  class Collector;

  std::shared_ptr<Collector> collector_;
  std::shared_ptr<common::log::Sink> previous_sink_;
  common::log::Level previous_level_;
};

}  // namespace korvane::test_support
