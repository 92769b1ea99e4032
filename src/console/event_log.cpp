#include "console/event_log.hpp"

#include <fmt/format.h>

#include "common/time.hpp"

namespace korvane::console {

EventListener::EventListener(EventReceiver live, std::vector<LogEntryDto> backlog)
    : live_(std::move(live)), backlog_(std::move(backlog)) {
  for (const LogEntryDto& entry : backlog_) backlog_ids_.insert(entry.id);
}

bool EventListener::seen(const common::BroadcastResult<LogEntryDto>& next) const {
  return next && backlog_ids_.contains(next->id);
}

common::BroadcastResult<LogEntryDto> EventListener::try_recv() {
  for (;;) {
    auto next = live_.try_recv();
    if (!seen(next)) return next;
  }
}

common::BroadcastResult<LogEntryDto> EventListener::recv_until(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto next = live_.recv_until(deadline);
    if (!seen(next)) return next;
  }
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
  std::lock_guard lock(mutex_);
  for (const auto& [id, wake] : wakes_) wake();
}

EventLog::EventLog() {
  auto [sender, first] = common::make_broadcast<LogEntryDto>(kEventBroadcastCapacity);
  sender_ = std::move(sender);
  // `first` goes here: until someone subscribes there is no one to keep
  // events for.
}

void EventLog::emit(std::string level, std::string source, std::string message) {
  LogEntryDto entry{fmt::format("evt-{}", next_id_.fetch_add(1)), std::move(level), std::move(source),
                    std::move(message), common::unix_millis_now()};
  {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kEventLogCapacity) entries_.pop_front();
    entries_.push_back(entry);
  }
  (void)sender_.send(std::move(entry));
  wakers_->wake_all();
}

EventLog::~EventLog() {
  sender_ = common::BroadcastSender<LogEntryDto>();
  wakers_->wake_all();
}

std::vector<LogEntryDto> EventLog::recent() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

EventReceiver EventLog::subscribe() const { return sender_.subscribe(); }

EventListener EventLog::listen() const {
  EventReceiver live = subscribe();
  return EventListener(std::move(live), recent());
}

}  // namespace korvane::console
