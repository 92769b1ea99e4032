// Leveled logging facade. Every line carries a target, the module path of its
// origin ("korvane::broker::service_bus"), and goes to one installed sink.
// With no sink, or at level Off (both the defaults), nothing is formatted and
// nothing is written: KORVANE_LOG checks the level before building the text.
#pragma once

#include <fmt/core.h>

#include <memory>
#include <string_view>

namespace korvane::common::log {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

// "OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Receives every enabled line. Called concurrently from any thread, so an
// implementation synchronises itself. An exception it throws is swallowed.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Both return the previous setting. Thread-safe.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
Level set_level(Level level);
Level level();

// One atomic load: true when a sink is installed and `level` is at or above
// the configured level. The target is accepted for call-site symmetry; all
// targets share the one level.
bool enabled(Level level, std::string_view target);

// Hands a formatted line to the sink, if any. Callers check enabled() first.
void write(Level level, std::string_view target, std::string_view message);

}  // namespace korvane::common::log

#define KORVANE_LOG(level, target, ...)                                                   \
  do {                                                                                    \
    const ::korvane::common::log::Level korvane_log_level_ = (level);                     \
    const ::std::string_view korvane_log_target_ = (target);                              \
    if (::korvane::common::log::enabled(korvane_log_level_, korvane_log_target_)) {       \
      ::korvane::common::log::write(korvane_log_level_, korvane_log_target_,              \
                                    ::fmt::format(__VA_ARGS__));                          \
    }                                                                                     \
  } while (false)

#define KORVANE_ERROR(target, ...) KORVANE_LOG(::korvane::common::log::Level::Error, target, __VA_ARGS__)
#define KORVANE_WARN(target, ...) KORVANE_LOG(::korvane::common::log::Level::Warn, target, __VA_ARGS__)
#define KORVANE_INFO(target, ...) KORVANE_LOG(::korvane::common::log::Level::Info, target, __VA_ARGS__)
#define KORVANE_DEBUG(target, ...) KORVANE_LOG(::korvane::common::log::Level::Debug, target, __VA_ARGS__)
#define KORVANE_TRACE(target, ...) KORVANE_LOG(::korvane::common::log::Level::Trace, target, __VA_ARGS__)
