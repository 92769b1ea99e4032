#include "console/events_stream.hpp"

#include <memory>
#include <mutex>

#include "common/json_writer.hpp"
#include "common/time.hpp"

namespace korvane::console::api {
namespace {

class EventStream final : public ws_gateway::BodyStream {
 public:
  EventStream(EventListener listener, std::shared_ptr<EmitWakers> wakers, std::chrono::milliseconds keep_alive)
      : listener_(std::move(listener)),
        backlog_(listener_.take_backlog()),
        wakers_(std::move(wakers)),
        keep_alive_(keep_alive),
        last_sent_(Clock::now()) {}

  void set_waker(std::function<void()> wake) override {
    std::lock_guard lock(mutex_);
    registration_ = wakers_->add(std::move(wake));
  }

  Poll poll(Clock::time_point now) override {
    Poll out;
    std::lock_guard lock(mutex_);
    write_backlog(out.data);
    while (backlog_.empty() && out.data.size() < kEventStreamPiece) {
      auto next = listener_.try_recv();
      if (next) {
        out.data += event_from_dto(**next);
      } else if (next.error().kind == common::RecvError::Disconnected) {
        out.ended = true;
        break;
      } else if (next.error().kind != common::RecvError::Lagged) {
        break;
      }
      // Lagged: what was overwritten is lost; go on with the oldest held.
    }
    if (out.data.empty() && now >= common::saturating_add(last_sent_, keep_alive_)) out.data = ":\n\n";
    if (!out.data.empty()) last_sent_ = now;
    out.wake_at = common::saturating_add(last_sent_, keep_alive_);
    return out;
  }

  void close() override {
    std::lock_guard lock(mutex_);
    registration_.reset();
  }

 private:
  // The next piece of the backlog; each event is let go once written, and
  // the server polls again as soon as a piece is sent.
  void write_backlog(std::string& data) {
    while (backlog_sent_ < backlog_.size() && data.size() < kEventStreamPiece) {
      data += event_from_dto(*backlog_[backlog_sent_]);
      backlog_[backlog_sent_++].reset();
    }
    if (backlog_sent_ == backlog_.size()) backlog_ = {};
  }

  std::mutex mutex_;
  EventListener listener_;
  std::vector<SharedLogEntry> backlog_;
  std::size_t backlog_sent_ = 0;
  std::shared_ptr<EmitWakers> wakers_;
  std::shared_ptr<void> registration_;
  const std::chrono::milliseconds keep_alive_;
  Clock::time_point last_sent_;
};

}  // namespace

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

ws_gateway::HttpResponse events(const EventLog& log, std::chrono::milliseconds keep_alive) {
  ws_gateway::HttpResponse response;
  response.set_header("Content-Type", "text/event-stream");
  response.set_header("Cache-Control", "no-cache");
  response.stream = std::make_shared<EventStream>(log.listen(), log.wakers(), keep_alive);
  return response;
}

}  // namespace korvane::console::api
