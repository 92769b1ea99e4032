// Helpers of the session tests: a recorder of connection events, and a
// discovery endpoint whose answer a test switches between serving the
// document, failing, and holding the request until released.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "discovery/document.hpp"
#include "runtime/session.hpp"
#include "support/http_server.hpp"

namespace korvane::runtime {

// The reason is an owned string because the callback receives a view, which need not outlive the
// call.
struct Event {
  ConnectionState old_state;
  ConnectionState new_state;
  std::string reason;

  // Used by the vector comparisons and by the count in wait_for_event, so an event matches only if
  // both states and the exact reason agree.
  bool operator==(const Event&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Event.
// Without it a failed comparison would print raw bytes.
inline void PrintTo(const Event& e, std::ostream* out) {
  *out << e.old_state << " -> " << e.new_state << " (\"" << e.reason << "\")";
}

// Collects events and anything else a test wants ordered with them (the
// reconnect hook writes a marker into the same journal).
class EventRecorder {
 public:
  // The callback holds its own reference to the state, not to the recorder, so a session that
  // still reports a change after the recorder is gone writes into live memory.
  ConnectionEventCallback callback() {
    return make_connection_event_callback(
        [state = state_](ConnectionState old_state, ConnectionState new_state, std::string_view reason) {
          state->append("event", Event{old_state, new_state, std::string(reason)});
        });
  }

  void mark(const std::string& marker) { state_->append(marker, std::nullopt); }

  // Returns a copy taken under the lock, since the session thread may append while the test
  // compares.
  std::vector<Event> events() const {
    std::lock_guard lock(state_->mu);
    return state_->events;
  }

  // Markers and events in arrival order, events written "event".
  std::vector<std::string> journal() const {
    std::lock_guard lock(state_->mu);
    return state_->journal;
  }

  // The predicate runs with the mutex held, so it must not call back into the recorder, which
  // would lock it again. The result is false if the time runs out first.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return pred(state_->events); });
  }

  // Matches anywhere in the history, so an event that arrived before the call counts too. To wait
  // for a repeat of an earlier event, use wait_for with a count.
  bool wait_for_event(const Event& want, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return wait_for([&](const std::vector<Event>& events) { return std::ranges::count(events, want) > 0; },
                    timeout);
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;
    std::vector<std::string> journal;

    void append(const std::string& marker, std::optional<Event> event) {
      {
        // Both lists change under one lock, so no reader sees a journal entry without its event.
        std::lock_guard lock(mu);
        journal.push_back(marker);
        if (event) events.push_back(std::move(*event));
      }
      cv.notify_all();
    }
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A discovery document with six resolved TCP endpoints on 127.0.0.1.
inline discovery::DiscoverResponse test_document(const std::string& api_url) {
  discovery::DiscoverResponse doc;
  doc.broker_id = "broker-under-test";
  doc.advertise_host = "127.0.0.1";
  doc.api_url = api_url;
  doc.message_xsub = "tcp://127.0.0.1:25560";
  doc.message_xpub = "tcp://127.0.0.1:25561";
  doc.service_frontend = "tcp://127.0.0.1:25562";
  doc.service_backend = "tcp://127.0.0.1:25563";
  doc.action_frontend = "tcp://127.0.0.1:25564";
  doc.action_backend = "tcp://127.0.0.1:25565";
  // Inproc nodes get their endpoints from this prefix instead of the addresses above.
  doc.inproc_prefix = "korvane";
  return doc;
}

// GET /api/v1/discover on a scriptable server.
class ScriptedDiscovery {
 public:
  enum class Mode { serve, fail, hold };

  explicit ScriptedDiscovery(Mode mode) : state_(std::make_shared<State>()) {
    state_->mode = mode;
    state_->body = write_discover_json(test_document(server_.base_url()));
    // The handler runs on the server's threads and keeps the state alive by itself. The body is
    // filled in before the route exists, so no request can find it empty.
    server_.route("/api/v1/discover", [state = state_](const test_support::HttpRequest&) { return state->answer(); });
  }
  // Lets held requests go before the server joins its connection threads.
  ~ScriptedDiscovery() { set_mode(Mode::fail); }

  std::string base_url() const { return server_.base_url(); }

  // Also wakes held requests. They read the mode again, so switching from hold to serve answers
  // them with the document, and switching to fail answers them with 503.
  void set_mode(Mode mode) {
    {
      std::lock_guard lock(state_->mu);
      state_->mode = mode;
    }
    state_->cv.notify_all();
  }

  int requests() const {
    std::lock_guard lock(state_->mu);
    return static_cast<int>(state_->arrivals.size());
  }

  // When each request arrived.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const {
    std::lock_guard lock(state_->mu);
    return state_->arrivals;
  }

  // Counts requests since construction, not since the call. To wait for a new one, add to an
  // earlier requests() value.
  bool wait_for_requests(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return static_cast<int>(state_->arrivals.size()) >= count; });
  }

  // True once a request is being held.
  bool wait_for_held(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->held > 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    Mode mode = Mode::serve;
    std::string body;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    int held = 0;

    test_support::HttpResponse answer() {
      std::unique_lock lock(mu);
      // Recorded before any holding, so a held request already counts as arrived.
      arrivals.push_back(std::chrono::steady_clock::now());
      cv.notify_all();
      if (mode == Mode::hold) {
        ++held;
        cv.notify_all();
        // Waiting releases the mutex, which lets set_mode and the other requests in. After 30
        // seconds without a change the mode is still hold, and the request falls through to the
        // 503.
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return mode != Mode::hold; });
        --held;
      }
      if (mode == Mode::serve) return test_support::HttpResponse::json(body);
      return test_support::HttpResponse::text("broker away", 503);
    }
  };

  test_support::HttpServer server_;
  std::shared_ptr<State> state_;
};

// Short intervals; the discovery time-out stays generous.
inline SessionSettings fast_settings() {
  SessionSettings s;
  // A lost broker is noticed after about this long, which keeps the tests that take discovery away
  // short.
  s.liveness_interval = std::chrono::milliseconds(100);
  s.ws_recheck_interval = std::chrono::milliseconds(100);
  s.first_pause = std::chrono::milliseconds(20);
  s.max_pause = std::chrono::milliseconds(100);
  s.discover_timeout = std::chrono::milliseconds(5000);
  return s;
}

}  // namespace korvane::runtime
