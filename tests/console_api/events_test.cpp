// The event stream: the response head, the backlog then live events, the
// keep-alive comment, and every stream ending with the broker.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "console/events_stream.hpp"
#include "console_api_fixture.hpp"
#include "support/loopback_broker.hpp"

namespace korvane::console::test {
namespace {

std::string id_of(const std::vector<std::string>& event) {
  for (const std::string& line : event) {
    if (line.rfind("id: ", 0) == 0) return line.substr(4);
  }
  return {};
}

TEST(ConsoleEventStream, AFreshBrokerSendsItsBacklogInOrderThenLiveEventsAsOneDataLineEach) {
  auto broker = start_console_broker();
  ConsoleState& state = *broker.console_state();
  const std::vector<LogEntryDto> backlog = state.events().recent();
  ASSERT_FALSE(backlog.empty());

  EventStreamClient client(api_port(broker));
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.wait_for(backlog.back().id + "\n"));
  EXPECT_EQ(client.head().status, 200);
  EXPECT_EQ(client.head().header("content-type"), "text/event-stream");
  EXPECT_EQ(client.head().header("cache-control"), "no-cache");

  state.events().emit("warn", "test", "two\nlines and \"quotes\"");
  ASSERT_TRUE(client.wait_for(R"("message":"two\nlines and \"quotes\""})"));
  const auto events = client.events();
  ASSERT_EQ(events.size(), backlog.size() + 1);
  for (std::size_t i = 0; i < backlog.size(); ++i) {
    const std::string wire = api::event_from_dto(backlog[i]);
    const std::string data = wire.substr(wire.find("data: "), wire.size() - 2 - wire.find("data: "));
    EXPECT_EQ(events[i], (std::vector<std::string>{"event: log", "id: " + backlog[i].id, data})) << i;
  }
  const auto& live = events.back();
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0], "event: log");
  const std::string id = id_of(live);
  EXPECT_EQ(live[2].rfind(R"(data: {"id":")" + id + R"(","ts":)", 0), 0u) << live[2];
  EXPECT_NE(live[2].find(R"(,"level":"warn","source":"test","message":"two\nlines and \"quotes\""})"),
            std::string::npos)
      << live[2];
}

// How many releases an event of the stream stands for: 1 for the event
// itself, n for its count "(repeated n times)", 0 for any other event.
std::uint64_t releases_in(const std::vector<std::string>& event) {
  const std::string released = R"("message":"session released (running=false, viewers=0))";
  for (const std::string& line : event) {
    const auto at = line.find(released);
    if (line.rfind("data: ", 0) != 0 || at == std::string::npos) continue;
    const std::string rest = line.substr(at + released.size());
    if (rest.rfind("\"", 0) == 0) return 1;
    return std::stoull(rest.substr(std::string(" (repeated ").size()));
  }
  return 0;
}

// A flood of one request that logs one event reaches every listener as
// about one event a second, and the counts add up to every request.
TEST(ConsoleEventStream, AFloodOfOneEventReachesListenersAsAFewCountedEvents) {
  auto broker = start_console_broker();
  const std::uint16_t port = api_port(broker);
  EventStreamClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.wait_for("Console HTTP listening"));
  constexpr std::uint64_t kFlood = 300;
  const auto began = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < kFlood; ++i) {
    ASSERT_EQ(http_request(port, "DELETE", "/api/v1/tank/session/x").status, 200);
  }
  const auto flood_took = std::chrono::steady_clock::now() - began;
  // Once the window has passed, one more release tells the count.
  std::this_thread::sleep_for(kRepeatWindow);
  ASSERT_EQ(http_request(port, "DELETE", "/api/v1/tank/session/x").status, 200);

  std::uint64_t releases = 0, events = 0;
  const auto tally = [&] {
    releases = events = 0;
    for (const auto& event : client.events()) {
      const std::uint64_t n = releases_in(event);
      releases += n;
      events += n != 0 ? 1 : 0;
    }
  };
  for (tally(); releases < kFlood + 1 && client.wait_for("session released"); tally()) {
  }
  EXPECT_EQ(releases, kFlood + 1);
  const auto windows = static_cast<std::uint64_t>(flood_took / kRepeatWindow) + 1;
  EXPECT_LE(events, windows + 2) << "over " << std::chrono::duration<double>(flood_took).count() << " s";
}

TEST(ConsoleEventStream, EventFromDtoWritesTheThreeLinesAndAnEmptyOne) {
  const LogEntryDto entry{"evt-7", "info", "broker", "caf\u00e9 \x01 done", 1700000000123};
  EXPECT_EQ(api::event_from_dto(entry),
            "event: log\nid: evt-7\ndata: {\"id\":\"evt-7\",\"ts\":1700000000123,\"level\":\"info\",\"source\":"
            "\"broker\",\"message\":\"caf\u00e9 \\u0001 done\"}\n\n");
}

TEST(ConsoleEventStream, ALongBacklogGoesInPiecesAndTheStreamLetsGoOfEachEventItWrote) {
  EventLog log;
  for (int i = 0; i < 500; ++i) log.emit("INFO", "fill", std::to_string(i) + std::string(2000, 'x'));
  const std::vector<SharedLogEntry> held = log.listen().take_backlog();
  ASSERT_EQ(held.size(), 500u);
  std::string expected;
  for (const SharedLogEntry& entry : held) expected += api::event_from_dto(*entry);

  ws_gateway::HttpResponse response = api::events(log, 15s);
  ASSERT_TRUE(response.stream);
  response.stream->set_waker([] {});
  // The log, `held` and the stream.
  for (const SharedLogEntry& entry : held) EXPECT_EQ(entry.use_count(), 3);
  std::string body;
  int pieces = 0;
  while (body.size() < expected.size()) {
    const auto piece = response.stream->poll(std::chrono::steady_clock::now());
    ASSERT_FALSE(piece.data.empty()) << "after " << body.size() << " bytes";
    ASSERT_FALSE(piece.ended);
    EXPECT_LT(piece.data.size(), api::kEventStreamPiece + held.back()->message.size() + 200);
    body += piece.data;
    ++pieces;
  }
  EXPECT_EQ(body, expected);
  EXPECT_GT(pieces, 1);
  // Sent: the stream holds none of them, and goes on with live events.
  for (const SharedLogEntry& entry : held) EXPECT_EQ(entry.use_count(), 2);
  log.emit("INFO", "live", "after");
  const auto live = response.stream->poll(std::chrono::steady_clock::now());
  EXPECT_NE(live.data.find(R"("source":"live","message":"after"})"), std::string::npos) << live.data;
  response.stream->close();
}

TEST(ConsoleEventStream, AQuietStreamSendsAKeepAliveCommentAfterItsInterval) {
  auto config = console_config();
  config.console.event_keep_alive = std::chrono::milliseconds(300);
  auto broker = start_console_broker(std::move(config));
  EventStreamClient client(api_port(broker));
  ASSERT_TRUE(client.wait_for("\n\n"));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.wait_for("\n:\n\n"));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
  // Each keep-alive starts the interval again: more follow.
  ASSERT_TRUE(client.wait_for("\n:\n\n"));
  ASSERT_TRUE(client.wait_for("\n:\n\n"));
}

TEST(ConsoleEventStream, EveryOpenStreamEndsWhenTheBrokerStops) {
  auto broker = start_console_broker();
  std::vector<std::unique_ptr<EventStreamClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<EventStreamClient>(api_port(broker)));
    ASSERT_TRUE(clients.back()->wait_for("event: log"));
  }
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(broker.stop().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  for (auto& client : clients) EXPECT_TRUE(client->wait_for_end(5s));
}

// Events recorded while listeners join reach each of them exactly once: in
// its backlog or live, never in neither and never in both. The emitter keeps
// within 48 events of what every listener has received, so that none can
// fall behind the feed's 64 however slowly the machine runs.
TEST(ConsoleEventStream, ListenersJoiningDuringABurstMissAndRepeatNothing) {
  auto broker = start_console_broker();
  ConsoleState& state = *broker.console_state();
  constexpr int kBurst = 400;
  constexpr int kAhead = 48;
  const auto message = [](int i) { return R"("message":"n)" + std::to_string(i) + R"("})"; };
  std::atomic<bool> done{false};
  std::atomic<int> emitted{0};
  std::atomic<int> received{0};  // by every listener
  std::thread emitter([&] {
    for (int i = 0; i < kBurst && !done; ++i) {
      ASSERT_TRUE(korvane::test::eventually([&] { return done || i - received.load() < kAhead; }, 60s));
      state.events().emit("info", "burst", "n" + std::to_string(i));
      emitted = i + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::unique_ptr<EventStreamClient>> clients;
  const auto catch_up = [&] {
    const int now = emitted.load();
    if (now == received.load()) return true;
    for (auto& client : clients) {
      if (!client->wait_for(message(now - 1))) return false;
    }
    received = now;
    return true;
  };
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<EventStreamClient>(api_port(broker)));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    do {
      if (!catch_up()) done = true;
      ASSERT_FALSE(done) << "a listener missed event " << emitted.load() - 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < until);
  }
  while (emitted.load() < kBurst && catch_up()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  done = true;
  emitter.join();
  state.events().emit("info", "burst", "last");
  for (auto& client : clients) {
    ASSERT_TRUE(client->wait_for(R"("message":"last"})"));
    // One emitter: ids are consecutive in the log and on every stream.
    std::uint64_t previous = 0;
    for (const auto& event : client->events()) {
      const std::uint64_t id = std::stoull(id_of(event).substr(4));
      if (previous != 0) {
        EXPECT_EQ(id, previous + 1);
      }
      previous = id;
    }
  }
}

}  // namespace
}  // namespace korvane::console::test
