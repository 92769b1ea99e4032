/*
 * Log lines from any thread are appended to one list under a mutex, and readers either copy that
 * list or sleep on a condition variable until a matching line is in it. The capture shares
 * ownership of the sink with the logger's caller side and reinstates the earlier sink and level
 * when destroyed, so nested captures must end in reverse order of creation.
 */
#include "support/log_capture.hpp"

#include <condition_variable>
#include <mutex>
#include <ostream>

#include "common/time.hpp"

namespace korvane::test_support {

class LogCapture::Collector : public common::log::Sink {
 public:
  void write(common::log::Level level, std::string_view target, std::string_view message) override {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back({level, std::string(target), std::string(message)});
    }
    arrived_.notify_all();
  }

  std::vector<LogEntry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

  std::optional<LogEntry> wait_for(const Predicate& pred, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    // Kept across wake-ups, so each entry is tested once: if three entries did not match and a
    // fourth arrives, the next pass starts at index 3. `pred` runs with the mutex held, so it must
    // not log into this capture or call entries().
    std::size_t scanned = 0;
    std::optional<LogEntry> found;
    const auto match = [&] {
      for (; scanned < entries_.size(); ++scanned) {
        if (pred(entries_[scanned])) {
          found = entries_[scanned];
          return true;
        }
      }
      return false;
    };
    arrived_.wait_until(lock, deadline, match);
    return found;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<LogEntry> entries_;
};

void PrintTo(const LogEntry& entry, std::ostream* out) {
  *out << common::log::level_name(entry.level) << ' ' << entry.target << ": " << entry.message;
}

LogCapture::LogCapture(common::log::Level level)
    : collector_(std::make_shared<Collector>()),
      previous_sink_(common::log::set_sink(collector_)),
      previous_level_(common::log::set_level(level)) {}

LogCapture::~LogCapture() {
  common::log::set_level(previous_level_);
  common::log::set_sink(previous_sink_);
}

std::vector<LogEntry> LogCapture::entries() const { return collector_->entries(); }

std::optional<LogEntry> LogCapture::wait_for(const Predicate& pred, std::chrono::milliseconds timeout) const {
  return collector_->wait_for(pred, common::deadline_after(timeout));
}

std::optional<LogEntry> LogCapture::find(const Predicate& pred) const {
  // A deadline of now still scans everything captured so far, because the condition is checked
  // before any sleep.
  return collector_->wait_for(pred, std::chrono::steady_clock::now());
}

LogCapture::Predicate LogCapture::line(common::log::Level level, std::string target, std::string message) {
  return [=](const LogEntry& e) { return e.level == level && e.target == target && e.message == message; };
}

}  // namespace korvane::test_support
