/*
 * Stores events in a bounded list, folds runs of repeats and feeds what it stores to live
 * listeners. emit_at decides under the lock what to store, then broadcasts and finally wakes, so a
 * woken listener finds the event already sent. Positions given out under that same lock let a
 * listener join its backlog to the live feed.
 */
#include "console/event_log.hpp"

#include <fmt/format.h>

#include "common/time.hpp"

namespace korvane::console {

EventListener::EventListener(EventReceiver live, std::vector<SharedLogEntry> backlog, std::uint64_t backlog_end)
    : live_(std::move(live)), backlog_(std::move(backlog)), backlog_end_(backlog_end) {}

template <class Receive>
common::BroadcastResult<SharedLogEntry> EventListener::first_unseen(Receive receive) {
  for (;;) {
    // With a backlog end of 7, a received event at position 7 is skipped and one at 8 is returned.
    // Errors pass through unchanged. Skipping does not lengthen a wait, since the deadline is a
    // fixed point in time.
    auto next = receive();
    if (!next) return std::unexpected(next.error());
    // The backlog holds every event stored up to its end.
    if (next->position > backlog_end_) return std::move(next->entry);
  }
}

common::BroadcastResult<SharedLogEntry> EventListener::try_recv() {
  return first_unseen([this] { return live_.try_recv(); });
}

common::BroadcastResult<SharedLogEntry> EventListener::recv_until(std::chrono::steady_clock::time_point deadline) {
  return first_unseen([this, deadline] { return live_.recv_until(deadline); });
}

std::shared_ptr<void> EmitWakers::add(Wake wake) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_++;
    wakes_.emplace_back(id, std::move(wake));
  }
  // The registration outlives neither side: once the set is gone there is
  // nothing to remove.
  return std::shared_ptr<void>(nullptr, [weak = weak_from_this(), id](void*) {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      std::erase_if(self->wakes_, [id](const auto& entry) { return entry.first == id; });
    }
  });
}

void EmitWakers::wake_all() {
  // Removing a registration takes this same mutex, so a wake-up must not drop a registration or
  // add one.
  std::lock_guard lock(mutex_);
  for (const auto& [id, wake] : wakes_) wake();
}

EventLog::EventLog() {
  auto [sender, first] = common::make_broadcast<FedLogEntry>(kEventBroadcastCapacity);
  sender_ = std::move(sender);
  // `first` goes here: until someone subscribes there is no one to keep
  // events for.
}

void EventLog::emit(std::string level, std::string source, std::string message) {
  emit_at(std::chrono::steady_clock::now(), std::move(level), std::move(source), std::move(message));
}

void EventLog::emit_at(std::chrono::steady_clock::time_point now, std::string level, std::string source,
                       std::string message) {
  std::vector<FedLogEntry> fed;
  {
    std::lock_guard lock(mutex_);
    // Compared with the last distinct event only, so A, B, A stores all three. Before the first
    // event there is no run and nothing can be a repeat.
    const bool repeat = run_ && run_->level == level && run_->source == source && run_->message == message;
    // Folding leaves run_stored_at_ alone, so a steady flood still stores once a window. The same
    // event at 0, 300, 600 and 1100 ms is stored at 0, counted twice, then stored as repeated 3
    // times.
    if (repeat && now - run_stored_at_ < kRepeatWindow) {
      ++folded_;
      return;
    }
    if (repeat) {
      // After the window: this one is the last of those counted.
      fed.push_back(store_count(folded_ + 1));
    } else {
      // The pending count must be stored before run_ is replaced, because store_count takes its
      // texts from run_.
      if (folded_ != 0) fed.push_back(store_count(folded_));
      run_ = Run{level, source, message};
      fed.push_back(store(std::move(level), std::move(source), std::move(message)));
    }
    folded_ = 0;
    run_stored_at_ = now;
  }
  for (FedLogEntry& entry : fed) (void)sender_.send(std::move(entry));
  wakers_->wake_all();
}

FedLogEntry EventLog::store_count(std::uint64_t count) {
  if (count == 1) return store(run_->level, run_->source, run_->message);
  return store(run_->level, run_->source, fmt::format("{} (repeated {} times)", run_->message, count));
}

FedLogEntry EventLog::store(std::string level, std::string source, std::string message) {
  auto entry = std::make_shared<const LogEntryDto>(LogEntryDto{fmt::format("evt-{}", next_id_.fetch_add(1)),
                                                               std::move(level), std::move(source),
                                                               std::move(message), common::unix_millis_now()});
  // Makes room first, so the list never exceeds its capacity. Listeners still holding the dropped
  // event keep it alive.
  if (entries_.size() >= kEventLogCapacity) entries_.pop_front();
  entries_.push_back(entry);
  // Incremented before use, so the first position is 1 and 0 stays free to mean that nothing was
  // stored.
  return FedLogEntry{++stored_, std::move(entry)};
}

EventLog::~EventLog() {
  sender_ = common::BroadcastSender<FedLogEntry>();
  wakers_->wake_all();
}

std::vector<LogEntryDto> EventLog::recent() const {
  std::vector<LogEntryDto> copies;
  std::lock_guard lock(mutex_);
  copies.reserve(entries_.size());
  for (const SharedLogEntry& entry : entries_) copies.push_back(*entry);
  return copies;
}

EventReceiver EventLog::subscribe() const { return sender_.subscribe(); }

EventListener EventLog::listen() const {
  // If event 4 is stored between this and the lock below, it is in the backlog and may also arrive
  // live; the end of 4 filters out the live one. In the reverse order it could be missed by both.
  EventReceiver live = subscribe();
  std::vector<SharedLogEntry> backlog;
  std::uint64_t backlog_end = 0;
  {
    std::lock_guard lock(mutex_);
    backlog.assign(entries_.begin(), entries_.end());
    backlog_end = stored_;
  }
  return EventListener(std::move(live), std::move(backlog), backlog_end);
}

}  // namespace korvane::console
