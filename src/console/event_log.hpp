// EventLog: the console's events. The last 500 are kept, oldest first, and
// every new one is broadcast to live listeners; a listener more than 64
// events behind loses the oldest of them and is told how many.
//
// An event is stored once: the log, its broadcast and every listener's
// backlog share it, so a listener costs the events it has not yet taken, not
// a copy of the log.
//
// Ids are "evt-" and a counter from 1, taken atomically before the entries
// lock, so under concurrent emits the stored order may differ from id order.
// The broadcast is sent after the entries lock is released and never blocks
// the emitter. Listeners that wait asynchronously register a wake-up, called
// after each broadcast and once more when the log goes away.
//
// Repeats are folded, so that a flood of one event (a client asking the same
// thing again and again) costs the listeners about one event a second: an
// event with the level, source and message of the last event emitted as
// itself is only counted while less than kRepeatWindow has passed since its
// run last stored something. The count is stored as one event with that
// level and source and the message followed by " (repeated {n} times)" (the
// message alone for one) as
// soon as another event comes: a different one, after which it goes, or the
// same one after the window, which it then includes. No distinct event is
// ever folded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/channel.hpp"

namespace korvane::console {

struct LogEntryDto {
  std::string id;
  std::string level;
  std::string source;
  std::string message;
  std::uint64_t ts = 0;  // Unix milliseconds

  friend bool operator==(const LogEntryDto&, const LogEntryDto&) = default;
};

// One stored event, shared by everything that holds it.
using SharedLogEntry = std::shared_ptr<const LogEntryDto>;

// What the broadcast carries: the event and its place in the order the log
// stored its events (from 1), by which a listener knows the events its
// backlog already held.
struct FedLogEntry {
  std::uint64_t position = 0;
  SharedLogEntry entry;
};

using EventReceiver = common::BroadcastReceiver<FedLogEntry>;

inline constexpr std::size_t kEventLogCapacity = 500;
inline constexpr std::size_t kEventBroadcastCapacity = 64;
inline constexpr std::chrono::milliseconds kRepeatWindow{1000};

// What a new listener starts from: the events retained when it subscribed,
// then the live feed without the events the backlog already held.
class EventListener {
 public:
  // `backlog_end`: the position of the newest event of the backlog, 0 when
  // the log had stored none.
  EventListener(EventReceiver live, std::vector<SharedLogEntry> backlog, std::uint64_t backlog_end);

  // The backlog, oldest first, handed over once: a later call finds it
  // empty, and the listener no longer holds any of it.
  std::vector<SharedLogEntry> take_backlog() { return std::exchange(backlog_, {}); }
  // The feed's next event, skipping those the backlog held; Lagged, Empty
  // and Disconnected as the broadcast reports them.
  common::BroadcastResult<SharedLogEntry> try_recv();
  common::BroadcastResult<SharedLogEntry> recv_until(std::chrono::steady_clock::time_point deadline);

 private:
  template <class Receive>
  common::BroadcastResult<SharedLogEntry> first_unseen(Receive receive);

  EventReceiver live_;
  std::vector<SharedLogEntry> backlog_;
  std::uint64_t backlog_end_;
};

// Wake-ups of asynchronous listeners. A wake-up must return at once (post
// work somewhere, never wait); it is called under this set's lock, so once
// its registration is dropped it is never called again.
class EmitWakers : public std::enable_shared_from_this<EmitWakers> {
 public:
  using Wake = std::function<void()>;
  // Called until the returned registration is dropped.
  std::shared_ptr<void> add(Wake wake);
  void wake_all();

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::vector<std::pair<std::uint64_t, Wake>> wakes_;
};

class EventLog {
 public:
  EventLog();
  // Closes the broadcast first, then wakes every registered listener, so
  // that each finds the feed ended.
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void emit(std::string level, std::string source, std::string message);
  // As emit, with the time the repeat window is measured by.
  void emit_at(std::chrono::steady_clock::time_point now, std::string level, std::string source, std::string message);
  // Copies of the stored events, oldest first.
  std::vector<LogEntryDto> recent() const;
  // Every event emitted after the call.
  EventReceiver subscribe() const;
  // Subscribes first and takes the backlog after, so that no event falls
  // between the two and none is delivered twice.
  EventListener listen() const;
  // Where asynchronous listeners register their wake-up.
  const std::shared_ptr<EmitWakers>& wakers() const { return wakers_; }

 private:
  mutable std::mutex mutex_;
  std::deque<SharedLogEntry> entries_;
  // Store an event, under the lock, and return what to broadcast; the
  // count stands for that many events of the current run.
  FedLogEntry store(std::string level, std::string source, std::string message);
  FedLogEntry store_count(std::uint64_t count);

  std::uint64_t stored_ = 0;  // events stored so far: the newest one's position
  // The event last emitted as itself, when the run of its repeats last
  // stored something, and the repeats counted since; under the lock.
  struct Run {
    std::string level;
    std::string source;
    std::string message;
  };
  std::optional<Run> run_;
  std::chrono::steady_clock::time_point run_stored_at_;
  std::uint64_t folded_ = 0;
  common::BroadcastSender<FedLogEntry> sender_;
  std::atomic<std::uint64_t> next_id_{1};
  std::shared_ptr<EmitWakers> wakers_ = std::make_shared<EmitWakers>();
};

}  // namespace korvane::console
