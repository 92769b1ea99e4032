#include "console/events_stream.hpp"

#include <deque>
#include <unordered_set>

#include "common/json_writer.hpp"
#include "common/thread_name.hpp"
#include "common/time.hpp"

namespace korvane::console::api {

std::string event_from_dto(const LogEntryDto& entry) {
  // The writer replaces invalid UTF-8 and escapes control characters, so
  // every entry has a JSON form and no "serialize error" event is needed.
  common::JsonWriter json;
  json.begin_object().key("id").string(entry.id).key("ts").unsigned_integer(entry.ts);
  json.key("level").string(entry.level).key("source").string(entry.source).key("message").string(entry.message);
  json.end_object();
  std::string out = "event: log\nid: ";
  out += entry.id;
  out += "\ndata: ";
  out += json.text();
  out += "\n\n";
  return out;
}

class EventStream final : public ws_gateway::BodyStream {
 public:
  EventStream(std::chrono::milliseconds keep_alive, Clock::time_point opened)
      : keep_alive_(keep_alive), last_sent_(opened) {}

  // The backlog, taken after the stream joined the feed: live events it
  // already holds are dropped, now and when they arrive.
  void set_backlog(std::vector<LogEntryDto> backlog) {
    std::lock_guard lock(mutex_);
    for (const LogEntryDto& entry : backlog) backlog_ids_.insert(entry.id);
    std::erase_if(live_, [&](const LogEntryDto& entry) { return backlog_ids_.contains(entry.id); });
    backlog_ = std::move(backlog);
    wake_locked();
  }

  void push(const LogEntryDto& entry) {
    std::lock_guard lock(mutex_);
    if (closed_ || backlog_ids_.contains(entry.id)) return;
    if (live_.size() >= kEventBroadcastCapacity) live_.pop_front();
    live_.push_back(entry);
    wake_locked();
  }

  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    wake_locked();
  }

  void set_waker(std::function<void()> wake) override {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }

  Poll poll(Clock::time_point now) override {
    Poll out;
    std::lock_guard lock(mutex_);
    for (const LogEntryDto& entry : backlog_) out.data += event_from_dto(entry);
    backlog_.clear();
    for (const LogEntryDto& entry : live_) out.data += event_from_dto(entry);
    live_.clear();
    if (out.data.empty() && now >= common::saturating_add(last_sent_, keep_alive_)) out.data = ":\n\n";
    if (!out.data.empty()) last_sent_ = now;
    out.ended = ended_;
    out.wake_at = common::saturating_add(last_sent_, keep_alive_);
    return out;
  }

  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_ = nullptr;
    live_.clear();
  }

 private:
  // Under the lock, so that no wake-up is called after close() returned.
  void wake_locked() {
    if (wake_) wake_();
  }

  const std::chrono::milliseconds keep_alive_;
  std::mutex mutex_;
  std::function<void()> wake_;
  std::vector<LogEntryDto> backlog_;
  std::unordered_set<std::string> backlog_ids_;
  std::deque<LogEntryDto> live_;
  Clock::time_point last_sent_;
  bool ended_ = false;
  bool closed_ = false;
};

std::shared_ptr<EventFeed> EventFeed::start(const EventLog& log) {
  auto feed = std::make_shared<EventFeed>(log.subscribe());
  // The thread holds the feed, never the console: it ends when the log's
  // broadcast closes, after ending every open stream.
  std::thread([feed] {
    common::set_current_thread_name("korv-console-sse");
    feed->run();
  }).detach();
  return feed;
}

void EventFeed::run() {
  for (;;) {
    auto next = live_.recv();
    if (next) {
      deliver(*next);
    } else if (next.error().kind == common::RecvError::Disconnected) {
      end_all();
      return;
    }
    // Lagged: the feed only copies into bounded queues, so it falls behind
    // only under extreme bursts; what was overwritten is lost for everyone.
  }
}

void EventFeed::deliver(const LogEntryDto& entry) {
  std::vector<std::shared_ptr<EventStream>> open;
  {
    std::lock_guard lock(mutex_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (auto stream = it->lock()) {
        open.push_back(std::move(stream));
        ++it;
      } else {
        it = streams_.erase(it);
      }
    }
  }
  for (const auto& stream : open) stream->push(entry);
}

void EventFeed::end_all() {
  std::vector<std::weak_ptr<EventStream>> streams;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    streams.swap(streams_);
  }
  for (const auto& weak : streams) {
    if (auto stream = weak.lock()) stream->end();
  }
}

std::shared_ptr<ws_gateway::BodyStream> EventFeed::open(const EventLog& log, std::chrono::milliseconds keep_alive) {
  auto stream = std::make_shared<EventStream>(keep_alive, ws_gateway::BodyStream::Clock::now());
  bool ended = false;
  {
    std::lock_guard lock(mutex_);
    ended = ended_;
    if (!ended) streams_.push_back(stream);
  }
  stream->set_backlog(log.recent());
  if (ended) stream->end();
  return stream;
}

ws_gateway::HttpResponse events(EventFeed& feed, const EventLog& log, std::chrono::milliseconds keep_alive) {
  ws_gateway::HttpResponse response;
  response.set_header("Content-Type", "text/event-stream");
  response.set_header("Cache-Control", "no-cache");
  response.stream = feed.open(log, keep_alive);
  return response;
}

}  // namespace korvane::console::api
