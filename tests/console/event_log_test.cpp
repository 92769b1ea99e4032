/*
 * Checks how the event log numbers, keeps, folds and hands out events, and which events a new
 * console state writes at its start. An emitted event goes into a bounded store, read by recent(),
 * and into a live feed, read by receivers from subscribe(). A listener from listen() joins the
 * two: its backlog is taken first, then its live events follow. Times are passed in through
 * emit_at where folding depends on them, so those cases need no sleeping.
 */
#include "console/event_log.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/time.hpp"
#include "console/state.hpp"
#include "console_fixture.hpp"

namespace korvane::console {
namespace {

using common::RecvError;

std::vector<std::string> ids(const std::vector<LogEntryDto>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(EventLog, KeepsTheLast500WithIdsFromOneAndWallClockTimes) {
  EventLog log;
  const std::uint64_t before = common::unix_millis_now();
  log.emit("INFO", "test", "first");
  auto first = log.recent();
  ASSERT_EQ(first.size(), 1u);
  // The time cannot be known beforehand, so it is copied into the expected entry and bounded by
  // the two checks that follow.
  EXPECT_EQ(first[0], (LogEntryDto{"evt-1", "INFO", "test", "first", first[0].ts}));
  EXPECT_GE(first[0].ts, before);
  EXPECT_LE(first[0].ts, common::unix_millis_now());

  // Adds 500 to the one already there. With 501 emitted and 500 kept, evt-1 drops out and evt-2 to
  // evt-501 remain. The messages differ, so none is folded.
  for (int i = 2; i <= 501; ++i) log.emit("INFO", "test", std::to_string(i));
  const auto kept = log.recent();
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.front().id, "evt-2");
  EXPECT_EQ(kept.back().id, "evt-501");
}

TEST(EventLog, ASubscriberGetsLaterEventsInOrderAndALagReportWhenFarBehind) {
  EventLog log;
  log.emit("INFO", "t", "before");
  EventReceiver rx = log.subscribe();
  // The event emitted before subscribing is not delivered; a receiver starts with what comes after
  // it.
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Empty);
  log.emit("INFO", "t", "a");
  log.emit("INFO", "t", "b");
  EXPECT_EQ(rx.try_recv()->entry->message, "a");
  EXPECT_EQ(rx.try_recv()->entry->message, "b");

  // The feed holds 64 events: of 70 the oldest 6 are gone, which the receiver is told once as
  // skipped, and reading goes on with message "6".
  for (int i = 0; i < 70; ++i) log.emit("INFO", "t", std::to_string(i));
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, RecvError::Lagged);
  EXPECT_EQ(lag.error().skipped, 6u);
  EXPECT_EQ(rx.try_recv()->entry->message, "6");
}

TEST(EventLog, AListenerTakenDuringEmitsMissesNoneAndSeesNoneTwice) {
  for (int round = 0; round < 200; ++round) {
    EventLog log;
    std::atomic<bool> go{false};
    std::thread emitter([&] {
      go = true;
      for (int i = 0; i < 60; ++i) log.emit("INFO", "t", std::to_string(i));
    });
    while (!go) std::this_thread::yield();
    // Taken while the emitter is running, so over the 200 rounds the cut between backlog and live
    // feed falls at different places.
    EventListener listener = log.listen();
    emitter.join();
    const std::vector<SharedLogEntry> backlog = listener.take_backlog();
    // A multiset keeps an id that arrives twice; comparing its size with that of a plain set then
    // shows the duplicate.
    std::multiset<std::string> seen;
    for (const auto& e : backlog) seen.insert(e->id);
    bool lagged = false;
    for (;;) {
      // The emitter has been joined, so no more events come and an Empty error means the feed is
      // drained.
      auto next = listener.try_recv();
      if (!next) {
        lagged = next.error().kind == RecvError::Lagged;
        break;
      }
      seen.insert((*next)->id);
    }
    if (lagged) continue;  // more than the feed holds went by: nothing to judge
    std::set<std::string> unique(seen.begin(), seen.end());
    EXPECT_EQ(unique.size(), seen.size()) << "an event came twice";
    // Everything from the first backlog entry to the last event arrived.
    if (!backlog.empty()) {
      // substr(4) drops "evt-" from the id. The ids run to 60, so a backlog that starts at evt-1
      // calls for 60 - 1 + 1 = 60 events.
      const auto first = std::stoul(backlog.front()->id.substr(4));
      EXPECT_EQ(seen.size(), 60 - first + 1);
    }
  }
}

TEST(EventLog, ListenersShareTheStoredEventsAndHoldNoneOnceTheyTookTheirBacklog) {
  EventLog log;
  // The number in front keeps the messages different, since equal ones would be folded and there
  // would be fewer than ten entries.
  for (int i = 0; i < 10; ++i) log.emit("INFO", "t", std::to_string(i) + std::string(1000, 'x'));
  std::vector<EventListener> listeners;
  for (int i = 0; i < 3; ++i) listeners.push_back(log.listen());
  EventListener probe = log.listen();
  const std::vector<SharedLogEntry> held = probe.take_backlog();
  ASSERT_EQ(held.size(), 10u);
  // Each event once: held by the log, the probe and each of the three.
  for (const SharedLogEntry& entry : held) EXPECT_EQ(entry.use_count(), 5);
  for (EventListener& listener : listeners) {
    // This vector ends with each pass and lets go of its references, which brings the count from 5
    // down to the 2 checked below: the log and `held`.
    const std::vector<SharedLogEntry> backlog = listener.take_backlog();
    ASSERT_EQ(backlog.size(), held.size());
    // Addresses are compared, not contents, because an equal copy would defeat the sharing.
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(backlog[i].get(), held[i].get());
  }
  // Taken and let go: a listener then holds none of them.
  for (const SharedLogEntry& entry : held) EXPECT_EQ(entry.use_count(), 2);
  EXPECT_TRUE(listeners[0].take_backlog().empty());

  // A live event is the one the log stores, not a copy of it.
  log.emit("INFO", "t", "live");
  const auto live = listeners[0].try_recv();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ((*live)->message, "live");
  EXPECT_EQ(log.listen().take_backlog().back().get(), live->get());
}

// One call of emit_at; at_ms counts from the start of its case, not from the previous event.
struct Emitted {
  int at_ms;
  const char* source;
  const char* message;
};

struct FoldCase {
  const char* name;
  std::vector<Emitted> emitted;
  std::vector<std::string> stored;  // "source: message"
};

// Repeats of one event within the window are counted into one event; a
// different event, or the same one after the window, tells the count.
TEST(EventLog, RepeatsOfOneEventAreFoldedIntoACount) {
  // The window is 1000 ms, and a repeat at exactly 1000 already falls outside it. In the case
  // where it starts again, the repeats at 500 and 1000 are told as 2 at 1000, which opens a new
  // window; the one at 1500 waits until "b" at 2100 brings it out as a plain "a".
  const FoldCase cases[] = {
      {"distinct_events_all_stored", {{0, "t", "a"}, {1, "t", "b"}, {2, "t", "a"}}, {"t: a", "t: b", "t: a"}},
      {"another_source_is_another_event", {{0, "t", "a"}, {1, "u", "a"}}, {"t: a", "u: a"}},
      {"repeats_told_before_the_next_event",
       {{0, "t", "a"}, {10, "t", "a"}, {20, "t", "a"}, {30, "t", "b"}},
       {"t: a", "t: a (repeated 2 times)", "t: b"}},
      {"one_repeat_is_the_event_again", {{0, "t", "a"}, {10, "t", "a"}, {30, "t", "b"}}, {"t: a", "t: a", "t: b"}},
      {"a_repeat_after_the_window_is_counted_with_the_run",
       {{0, "t", "a"}, {10, "t", "a"}, {20, "t", "a"}, {1000, "t", "a"}},
       {"t: a", "t: a (repeated 3 times)"}},
      {"the_window_starts_again_after_a_count",
       {{0, "t", "a"}, {500, "t", "a"}, {1000, "t", "a"}, {1500, "t", "a"}, {2100, "t", "b"}},
       {"t: a", "t: a (repeated 2 times)", "t: a", "t: b"}},
      {"a_lone_repeat_after_the_window_is_the_event", {{0, "t", "a"}, {1000, "t", "a"}}, {"t: a", "t: a"}},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    // Subscribed before the first event, so that the live feed can be compared with the store in
    // full; folded repeats must be missing from both.
    EventReceiver live = log.subscribe();
    const auto start = std::chrono::steady_clock::now();
    for (const Emitted& e : c.emitted) log.emit_at(start + std::chrono::milliseconds(e.at_ms), "INFO", e.source, e.message);
    std::vector<std::string> stored, sent;
    for (const LogEntryDto& entry : log.recent()) stored.push_back(entry.source + ": " + entry.message);
    while (auto next = live.try_recv()) sent.push_back(next->entry->source + ": " + next->entry->message);
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(sent, c.stored);
    // Ids are given to stored events, not to emit calls, so folding leaves no gaps in the numbers.
    EXPECT_EQ(ids(log.recent()).back(), "evt-" + std::to_string(c.stored.size()));
  }
}

TEST(ConsoleState, EmitsTheStartUpEventsInOrder) {
  const ConsoleMetrics metrics{broker::message_bus::MessageMetrics::create(),
                               broker::service_bus::ServiceMetrics::create(),
                               broker::action_bus::ActionMetrics::create()};
  BrokerEndpoints endpoints;
  endpoints.message_xsub = "tcp://0.0.0.0:1";
  endpoints.message_xpub = "tcp://0.0.0.0:2";
  endpoints.web_addr = "0.0.0.0:15570";

  // The two false flags add the tank and docs events. ws_addr is still unset, so no WebSocket
  // event appears.
  auto quiet = ConsoleState::create(endpoints, metrics, nullptr, false, false);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : quiet->events().recent()) got.emplace_back(e.source, e.message);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"broker", "Console HTTP listening on 0.0.0.0:15570 (version 2.3.0)"},
                     {"broker", "Message bus XSUB=tcp://0.0.0.0:1 XPUB=tcp://0.0.0.0:2"},
                     {"tank", "tank demo disabled (--no-tank); console menu hidden"},
                     {"docs", "docs sidebar disabled (--no-docs); console menu hidden"},
                 }));
  for (const auto& e : quiet->events().recent()) EXPECT_EQ(e.level, "INFO");

  endpoints.ws_addr = "ws://127.0.0.1:15570/ws";
  auto full = ConsoleState::create(endpoints, metrics, nullptr, true, true);
  const auto events = full->events().recent();
  // The second state has a log of its own, so its ids start from evt-1 again; with both flags true
  // only the two broker events and the ws one remain.
  EXPECT_EQ(ids(events), (std::vector<std::string>{"evt-1", "evt-2", "evt-3"}));
  EXPECT_EQ(events[2].source, "ws");
  EXPECT_EQ(events[2].message, "WebSocket RPC (/ws) gateway at ws://127.0.0.1:15570/ws");
  EXPECT_EQ(full->version(), "2.3.0");
}

}  // namespace
}  // namespace korvane::console
