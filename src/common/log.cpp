#include "common/log.hpp"

#include <atomic>
#include <mutex>

namespace korvane::common::log {
namespace {

struct Facade {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
  Level configured = Level::Off;
  // Level Off whenever no sink is installed, so enabled() needs one load.
  std::atomic<int> effective{static_cast<int>(Level::Off)};

  void refresh() {
    const Level now = sink ? configured : Level::Off;
    effective.store(static_cast<int>(now), std::memory_order_release);
  }
};

// Never destroyed: threads may still log while static destructors run.
Facade& facade() {
  static Facade* const instance = new Facade;
  return *instance;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "OFF";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  Facade& f = facade();
  std::lock_guard lock(f.mutex);
  f.sink.swap(sink);
  f.refresh();
  return sink;
}

Level set_level(Level level) {
  Facade& f = facade();
  std::lock_guard lock(f.mutex);
  const Level previous = f.configured;
  f.configured = level;
  f.refresh();
  return previous;
}

Level level() {
  Facade& f = facade();
  std::lock_guard lock(f.mutex);
  return f.configured;
}

bool enabled(Level level, std::string_view /*target*/) {
  const int effective = facade().effective.load(std::memory_order_acquire);
  return level != Level::Off && static_cast<int>(level) <= effective;
}

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<Sink> sink;
  {
    Facade& f = facade();
    std::lock_guard lock(f.mutex);
    sink = f.sink;
  }
  if (!sink) return;
  // The sink runs outside the lock so that it may log or swap sinks itself.
  try {
    sink->write(level, target, message);
  } catch (...) {
    // A failing sink must not take the logging thread down with it.
  }
}

}  // namespace korvane::common::log
