// The client runtime on its own: URL forms, stream ids, the mapping of
// TRAILER statuses back to bus errors, the inbound handling of streams, and
// the connection task against a scripted gateway (keepalive, back-off,
// streams left open).
#include "runtime/ws_runtime/ws_runtime.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "runtime/ws_runtime/inbound.hpp"
#include "runtime/ws_runtime/records.hpp"
#include "scripted_gateway.hpp"

namespace korvane::runtime::ws_runtime {
namespace {

using namespace std::chrono_literals;
using errors::BusErrorKind;
using ws_test::ScriptedGateway;
namespace frame = ws_rpc::frame;

TEST(WsUrl, NormalisesEveryFormItIsGiven) {
  struct Row {
    const char* name;
    const char* given;
    const char* url;
  };
  const Row rows[] = {
      {"node default", "http://127.0.0.1:15570", "ws://127.0.0.1:15570/ws"},
      {"https becomes wss", "https://10.0.0.5:443/", "wss://10.0.0.5:443/ws"},
      {"trailing slash after /ws", "ws://10.0.0.5:15570/ws/", "ws://10.0.0.5:15570/ws"},
      {"other path gets /ws", "wss://10.0.0.5:15570/api", "wss://10.0.0.5:15570/api/ws"},
      {"bare host and port", "10.0.0.5:15570", "ws://10.0.0.5:15570/ws"},
      {"upper-case scheme is a host", "HTTP://10.0.0.5", "ws://HTTP://10.0.0.5/ws"},
      {"empty", "", "ws:///ws"},
      {"short text is a host", "a/", "ws://a/ws"},
      {"every trailing slash goes", "http://10.0.0.5:1///", "ws://10.0.0.5:1/ws"},
      {"path ending in news", "ws://h/news", "ws://h/news/ws"},
      {"wss without path", "wss://10.0.0.5", "wss://10.0.0.5/ws"},
      {"mixed-case ws scheme", "Ws://h", "ws://Ws://h/ws"},
  };
  for (const Row& row : rows) EXPECT_EQ(normalise_ws_url(row.given), row.url) << row.name;
}

// Stream ids start at 1 and go up by 2, so they stay odd. The test covers the plain sequence, the
// wrap of the 32-bit counter and two threads drawing at once.
TEST(WsStreamIds, AreOddDistinctAndWrapPastZero) {
  WsConnection conn(std::make_shared<CmdQueue>());
  EXPECT_EQ(conn.take_stream_id(), 1u);
  EXPECT_EQ(conn.take_stream_id(), 3u);
  EXPECT_EQ(conn.take_stream_id(), 5u);
  // UINT32_MAX is itself odd, so it is handed out as a normal id. Adding 2 to 4294967295 modulo
  // 2^32 gives 1, which means the wrap keeps ids odd and never yields 0.
  conn.next_stream_id.store(UINT32_MAX);
  EXPECT_EQ(conn.take_stream_id(), UINT32_MAX);
  EXPECT_EQ(conn.take_stream_id(), 1u);

  // Each thread fills its own vector, so the counter is the one thing they share. If reading and
  // advancing it were two separate steps, both threads could draw the same id and the set would
  // hold fewer than 10000 entries.
  std::vector<std::uint32_t> a, b;
  std::thread ta([&] {
    for (int i = 0; i < 5000; ++i) a.push_back(conn.take_stream_id());
  });
  for (int i = 0; i < 5000; ++i) b.push_back(conn.take_stream_id());
  ta.join();
  std::set<std::uint32_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 10000u);
  for (auto id : all) EXPECT_EQ(id % 2, 1u);
}

// Statuses 14 and 5 are too coarse to name a bus error, so the message text decides: a known
// wording gives NoWorker, WorkerDied or NoGoal, and other text falls back to Protocol as "rpc
// <status>: <message>". Status 4 maps to Timeout here and keeps its message unchanged.
TEST(WsTrailerStatus, MapsBackToTheBusErrorBehindTheGateway) {
  struct Row {
    const char* name;
    std::uint32_t status;
    const char* message;
    BusErrorKind kind;
    const char* text;
  };
  const Row rows[] = {
      {"no worker quoted", 14, "no worker for '/svc'", BusErrorKind::NoWorker, "no worker for '/svc'"},
      {"no worker bare", 14, "no worker for /svc", BusErrorKind::NoWorker, "no worker for '/svc'"},
      {"worker died", 14, "worker died for '/svc'", BusErrorKind::WorkerDied, "worker died for '/svc'"},
      {"unavailable otherwise", 14, "nobody there", BusErrorKind::Protocol, "rpc 14: nobody there"},
      {"no goal", 5, "no goal 'g1'", BusErrorKind::NoGoal, "no goal 'g1'"},
      {"not found otherwise", 5, "gone", BusErrorKind::Protocol, "rpc 5: gone"},
      {"deadline", 4, "deadline passed", BusErrorKind::Timeout, "deadline passed"},
      {"cancelled", 1, "stopped", BusErrorKind::Protocol, "rpc 1: stopped"},
      {"internal", 13, "broken", BusErrorKind::Protocol, "rpc 13: broken"},
  };
  for (const Row& row : rows) {
    const auto error = status_error(row.status, row.message);
    EXPECT_EQ(error.kind(), row.kind) << row.name;
    // The text is rebuilt from the parsed name, not copied: the bare "no worker for /svc" comes
    // back with quotes around '/svc', the same as the quoted form.
    EXPECT_EQ(error.to_string(), row.text) << row.name;
  }
}

// Keeps the receiving end of a reply slot beside the stream state that owns the sending end. The
// state can then be moved into a table while the test holds on to the receiver.
struct UnaryProbe {
  SlotReceiver<UnaryResult> reply;
  StreamState state;
};

UnaryProbe unary_stream() {
  auto [tx, rx] = make_slot<UnaryResult>();
  return {std::move(rx), StreamState{StreamKind{StreamKind::Unary{std::move(tx), std::nullopt}}}};
}

// Data frames on a unary stream replace one another, and the TRAILER with status 0 releases the
// last one as the reply. Stream 1 gets "a" then "b" and answers "b"; stream 3 gets no Data and
// answers with an empty string, not an error.
TEST(WsInbound, UnaryStreamYieldsItsLastDataOrEmptyAndEndsOnce) {
  StreamTable table;
  auto two = unary_stream();
  auto none = unary_stream();
  table.emplace(1, std::move(two.state));
  table.emplace(3, std::move(none.state));
  handle_inbound_frame(table, frame::Data{1, "a"});
  handle_inbound_frame(table, frame::Data{1, "b"});
  handle_inbound_frame(table, frame::Trailer{1, 0, ""});
  handle_inbound_frame(table, frame::Trailer{3, 0, ""});
  // Frames after the end, and for ids never opened, are dropped.
  handle_inbound_frame(table, frame::Data{1, "late"});
  // This TRAILER carries an error for a stream that has already ended. Had the first TRAILER left
  // the entry in the table, the error could compete with the reply "b" checked below.
  handle_inbound_frame(table, frame::Trailer{1, 14, "no worker for '/x'"});
  handle_inbound_frame(table, frame::Data{99, "stray"});
  // Ending a stream removes its entry, and a frame for an unknown id must not create one, so
  // nothing may remain after the stray Data for 99.
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(two.reply.wait()->value(), "b");
  EXPECT_EQ(none.reply.wait()->value(), "");
}

// The first byte of a goal's Data selects the kind (2 feedback, 3 result) and the rest is the
// body. A bad kind or an error body becomes an error event in the same queue without ending the
// stream, which is why the later result still arrives.
TEST(WsInbound, GoalStreamDeliversKindsErrorsAndClosesWithItsTrailer) {
  auto [tx, rx] = common::make_unbounded_channel<GoalEvent>();
  StreamTable table;
  table.emplace(5, StreamState{StreamKind{StreamKind::Goal{"/nav", "g1", std::move(tx), nullptr, nullptr}}});
  handle_inbound_frame(table, frame::Data{5, std::string("\x02", 1) + "half"});
  // The explicit length 1 is needed: built from the literal alone, the string would stop at the
  // zero byte and be empty, which is the separate case two lines further down.
  handle_inbound_frame(table, frame::Data{5, std::string("\x00", 1)});
  handle_inbound_frame(table, frame::Data{5, std::string("\x05", 1)});
  // Data without even a kind byte queues no event. The checks below go straight from the error for
  // kind 5 to the NO_WORKER error.
  handle_inbound_frame(table, frame::Data{5, ""});
  // The body has an embedded zero byte between code and name, so its length is given by hand: 9
  // for NO_WORKER, 1 for the separator and 4 for /nav make 14.
  handle_inbound_frame(table, frame::Data{5, std::string("\x03", 1) + std::string("NO_WORKER\0/nav", 14)});
  // A result byte with nothing after it is a valid result with an empty body; it must not be
  // confused with the empty frame above.
  handle_inbound_frame(table, frame::Data{5, std::string("\x03", 1)});
  // The TRAILER drops the stream and with it the channel's sender. Events already queued are still
  // read in order, and only then does the receiver report Disconnected.
  handle_inbound_frame(table, frame::Trailer{5, 0, ""});
  auto next = [&] { return rx.recv_for(1000ms); };
  auto feedback = next();
  ASSERT_TRUE(feedback && *feedback);
  EXPECT_EQ((*feedback)->kind, action_bus::ActionKind::Feedback);
  EXPECT_EQ((*feedback)->body, "half");
  EXPECT_EQ((*feedback)->goal_id, "g1");
  EXPECT_EQ(next()->error().to_string(), "unknown ws action kind: 0");
  EXPECT_EQ(next()->error().to_string(), "unknown ws action kind: 5");
  EXPECT_EQ(next()->error().kind(), BusErrorKind::NoWorker);
  auto result = next();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->kind, action_bus::ActionKind::Result);
  EXPECT_EQ((*result)->body, "");
  EXPECT_EQ(next().error(), common::RecvError::Disconnected);
}

// With a deliverer and a callback on the stream, events pass through another thread, which runs
// the callback for a feedback message and then queues the message. The frame handler therefore
// returns at once, and a reader never gets feedback the callback has not seen.
TEST(WsInbound, FeedbackCallbackRunsOffTheCallerAndBeforeItsMessageIsQueued) {
  auto [tx, rx] = common::make_unbounded_channel<GoalEvent>();
  auto deliverer = std::make_shared<GoalDeliverer>();
  std::mutex mutex;
  std::vector<std::string> seen;
  const auto caller = std::this_thread::get_id();
  // Written by the thread that runs the callback and read by the test thread, hence atomic. It
  // starts true and is cleared if even one callback runs on the thread that handles the frames.
  std::atomic<bool> off_caller{true};
  auto feedback = make_feedback_callback([&](const action_bus::ActionMessage& m) {
    if (std::this_thread::get_id() == caller) off_caller.store(false);
    std::this_thread::sleep_for(20ms);  // a slow callback holds up no frame
    std::lock_guard lock(mutex);
    seen.push_back(m.body);
  });
  StreamTable table;
  table.emplace(7, StreamState{StreamKind{StreamKind::Goal{"/a", "g", std::move(tx), feedback, deliverer}}});
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) handle_inbound_frame(table, frame::Data{7, "\x02" + std::to_string(i)});
  // The literal is split because a hex escape takes every hex digit that follows: in "\x03done"
  // the d would belong to the escape and the kind byte would be wrong.
  handle_inbound_frame(table, frame::Data{7, "\x03" "done"});
  handle_inbound_frame(table, frame::Trailer{7, 0, ""});
  // Five callbacks of 20 ms need at least 100 ms. Handling all seven frames in under 50 ms is
  // possible only if the handler does not wait for them.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms);
  for (int i = 0; i < 5; ++i) {
    auto event = rx.recv_for(5000ms);
    ASSERT_TRUE(event && *event);
    EXPECT_EQ((*event)->body, std::to_string(i));
    std::lock_guard lock(mutex);
    // Message i may be read only after its own callback has added to the list. The count is exact,
    // not a minimum, because the next callback sleeps 20 ms before it adds its entry, which leaves
    // time for this check.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(i + 1));  // the callback saw it first
  }
  auto result = rx.recv_for(5000ms);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->kind, action_bus::ActionKind::Result);
  // The sender is released after the deliverer has passed on what was queued, so the end of the
  // channel cannot overtake the feedback or the result.
  EXPECT_EQ(rx.recv_for(5000ms).error(), common::RecvError::Disconnected);
  EXPECT_TRUE(off_caller.load());
}

// Each kind of stream reports a lost connection in its own way: a unary reply holds the error, a
// topic's done slot is simply filled, and a goal queues the error as its last event and then
// closes.
TEST(WsInbound, ConnectionLossFailsEveryKindOfStream) {
  StreamTable table;
  auto unary = unary_stream();
  auto [done_tx, done_rx] = make_slot<std::monostate>();
  auto [events_tx, events_rx] = common::make_unbounded_channel<TopicEvent>();
  auto [goal_tx, goal_rx] = common::make_unbounded_channel<GoalEvent>();
  table.emplace(1, std::move(unary.state));
  table.emplace(3, StreamState{StreamKind{StreamKind::Topic{"/t", events_tx, std::move(done_tx), std::nullopt}}});
  table.emplace(5, StreamState{StreamKind{StreamKind::Goal{"/a", "g", std::move(goal_tx), nullptr, nullptr}}});
  // fail_stream takes each state by move, and the entries stay in the table as moved-from shells.
  // Nothing is erased during the loop, so the iteration stays valid.
  for (auto& [id, stream] : table) fail_stream(std::move(stream), errors::BusError::protocol("websocket closed"));
  EXPECT_EQ(unary.reply.wait()->error().to_string(), "websocket closed");
  // The slot must hold a value. A sender dropped without one would also end the wait, but without
  // telling the waiter that the stream is done.
  EXPECT_TRUE(done_rx.wait().has_value());
  EXPECT_EQ(goal_rx.recv_for(1000ms)->error().to_string(), "websocket closed");
  EXPECT_EQ(goal_rx.recv_for(1000ms).error(), common::RecvError::Disconnected);
}

// Arrival times of the PINGs on one connection, in the order received. Connections are numbered
// from 1, so 2 is the first reconnect.
std::vector<std::chrono::steady_clock::time_point> pings_of(const ScriptedGateway& gateway, int connection) {
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const auto& r : gateway.received()) {
    if (r.connection == connection && std::holds_alternative<frame::Ping>(r.frame)) at.push_back(r.at);
  }
  return at;
}

// A unary call waits on its reply alone; how its Start was handled decides
// what a reply released without a value means.
TEST(WsUnary, AStartReleasedUnhandledIsDroppedOneCutOffAfterEnteringIsCancelled) {
  struct Row {
    const char* name;
    // Plays the connection task for one row: it gets the popped Start and may mark, refuse or
    // ignore it before the command is destroyed.
    std::function<void(ConnCmd::Start&)> handle;
    const char* text;
  };
  const Row rows[] = {
      {"released unhandled", [](ConnCmd::Start&) {}, "websocket request dropped"},
      {"released after entering the table", [](ConnCmd::Start& start) { start.mark_entered(); },
       "websocket unary cancelled"},
      {"refused", [](ConnCmd::Start& start) { start.refuse(errors::BusError::protocol("websocket reconnecting")); },
       "websocket reconnecting"},
  };
  for (const Row& row : rows) {
    // No connection task reads this queue, so the command stays until the test pops it. A new
    // connection per row also restarts the ids, which is why each row expects stream id 1.
    auto queue = std::make_shared<CmdQueue>();
    WsClientContext context(std::make_shared<WsConnection>(queue));
    std::expected<std::string, errors::BusError> result;
    // unary blocks until its reply slot is answered or released, so it needs a thread of its own.
    // The result is read only after the join.
    std::thread caller([&] { result = context.unary(ws_rpc::Publish{"/t"}, "x"); });
    std::optional<ConnCmd> cmd;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(cmd = queue->try_pop()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(cmd.has_value()) << row.name;
    auto& start = std::get<ConnCmd::Start>(cmd->cmd);
    EXPECT_EQ(start.stream_id, 1u) << row.name;
    row.handle(start);
    // Destroying the command releases the reply sender inside the Start and wakes the caller.
    // Without this reset the first two rows would never end, as their handlers send no answer.
    cmd.reset();
    caller.join();
    ASSERT_FALSE(result.has_value()) << row.name;
    EXPECT_EQ(result.error().to_string(), row.text) << row.name;
  }
}

// With a period of 3 s, PINGs go out at about 3 s and 6 s, and the tick at about 9 s finds both
// unanswered and ends the connection instead of sending a third. The lower bounds each leave 100
// ms for timing differences.
TEST(WsConnectionTask, PingsEveryPeriodAndGivesUpAfterTwoUnansweredPings) {
  ScriptedGateway gateway;
  gateway.answer_pings(false);
  auto runtime = WsRuntime::create(gateway.url(), std::nullopt);
  ASSERT_TRUE(runtime.has_value());
  ASSERT_TRUE(gateway.wait_until([&] { return gateway.ended().size() >= 1; }, 20s));
  const auto opened = gateway.opened().at(0);
  const auto pings = pings_of(gateway, 1);
  ASSERT_EQ(pings.size(), 2u);
  const auto ms = [&](auto t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - opened).count(); };
  EXPECT_GE(ms(pings[0]), 2900);
  EXPECT_GE(ms(pings[1]), 5900);
  EXPECT_GE(ms(gateway.ended().at(0)), 8900);
  // It reconnects, and with PINGs answered the next connection stays up.
  gateway.answer_pings(true);
  ASSERT_TRUE(gateway.wait_until([&] { return gateway.opened().size() >= 2; }, 10s));
  // Three PINGs take about 9 s, the age at which the first connection was given up. The second one
  // having reached it with a single ended connection on record shows that answers reset the count.
  ASSERT_TRUE(gateway.wait_until([&] { return pings_of(gateway, 2).size() >= 3; }, 20s));
  EXPECT_EQ(gateway.ended().size(), 1u);
}

// Accepts TCP connections and closes them at once: every handshake fails.
class RefusingListener {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back. The thread starts last, when the socket is listening and the port is known.
  RefusingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd pfd{fd_, POLLIN, 0};
        // The 20 ms limit lets the loop look at stop_ regularly. A blocking accept would hang the
        // destructor's join when no further client connects.
        if (::poll(&pfd, 1, 20) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        {
          std::lock_guard lock(mutex_);
          // The time is taken before the close, since the close is what makes the client's
          // handshake fail and starts its next pause.
          accepted_.push_back(std::chrono::steady_clock::now());
        }
        ::close(c);
      }
    });
  }
  // The order matters: the thread must have ended before the descriptor is closed, or it could
  // poll a number the system has already given to another socket.
  ~RefusingListener() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, so the caller can go through it while the thread keeps
  // adding times.
  std::vector<std::chrono::steady_clock::time_point> accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;
  std::thread thread_;
};

TEST(WsConnectionTask, FailedAttemptsBackOffDoublingAndStartsFailMeanwhile) {
  RefusingListener listener;
  // create succeeds although no handshake ever will, because the connection is made in the
  // background. The address has no scheme and relies on the URL rules for a bare host and port.
  auto runtime = WsRuntime::create(fmt::format("127.0.0.1:{}", listener.port()), std::nullopt);
  ASSERT_TRUE(runtime.has_value());
  auto call = (*runtime)->context().call_service("/svc", "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(call.has_value());
  const std::string text = call.error().to_string();
  // Timing decides which text appears: a call made during a pause is refused as reconnecting,
  // while one that waits on a running attempt gets that attempt's failure.
  EXPECT_TRUE(text == "websocket reconnecting" || text.starts_with("ws connect failed: ")) << text;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (listener.accepted().size() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const auto at = listener.accepted();
  ASSERT_GE(at.size(), 5u);
  // Five accepted connections give four gaps, one for each pause. The pause doubles from 200 ms,
  // and each gap may range from 10 ms below it to twice the pause plus 500 ms, so the first must
  // lie from 190 to under 900 ms.
  const long expected[] = {200, 400, 800, 1600};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]).count();
    EXPECT_GE(gap, expected[i] - 10) << "pause " << i;
    EXPECT_LT(gap, expected[i] * 2 + 500) << "pause " << i;
  }
}

TEST(WsConnectionTask, StartsAfterShutdownFailAsClosedAndBlockedCallsEnd) {
  ScriptedGateway gateway;
  auto runtime = WsRuntime::create(gateway.url(), std::nullopt);
  ASSERT_TRUE(runtime.has_value());
  ASSERT_TRUE(gateway.wait_until([&] { return !gateway.opened().empty(); }, 10s));
  // The context is kept apart from the runtime, so calls can still be made through it after the
  // shutdown.
  auto context = (*runtime)->context();
  // The scripted gateway never answers a Call: the call stays blocked until
  // the runtime goes.
  std::expected<std::string, errors::BusError> blocked;
  std::thread caller([&] { blocked = context.call_service("/svc", "x", std::nullopt, std::nullopt); });
  // The shutdown must find the call already waiting for its reply. Stopping before the REQUEST has
  // reached the gateway could end the call by another path with another error text.
  ASSERT_TRUE(gateway.wait_until(
      [&] {
        for (const auto& r : gateway.received()) {
          if (std::holds_alternative<frame::Request>(r.frame)) return true;
        }
        return false;
      },
      10s));
  (*runtime)->shutdown();
  (*runtime)->shutdown();
  caller.join();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().to_string(), "websocket closed");
  std::expected<std::string, errors::BusError> later;
  // The call is repeated until it fails with the final text, because the task may still be winding
  // down just after shutdown and other errors are acceptable until then.
  ASSERT_TRUE(gateway.wait_until(
      [&] {
        later = context.call_service("/svc", "x", std::nullopt, std::nullopt);
        return !later && later.error().to_string() == "websocket connection closed";
      },
      10s));
  runtime->reset();
}

// A REQUEST written while another command waits goes out with more
// announced behind it; when that command writes nothing (here a Start that
// cannot be encoded), the task flushes before it waits, so the REQUEST does
// not sit in the kernel until its cork timer (200 ms) runs out.
TEST(WsConnectionTask, ARequestAheadOfACommandThatWritesNothingStillLeavesAtOnce) {
  std::vector<long> gaps_ms;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ScriptedGateway gateway;
    auto runtime = WsRuntime::create(gateway.url(), std::nullopt);
    ASSERT_TRUE(runtime.has_value());
    auto& queue = *(*runtime)->context().connection()->cmd_tx;
    // Both are queued while the connection is still being made.
    auto [sent_tx, sent_rx] = make_slot<StartResult>();
    auto [refused_tx, refused_rx] = make_slot<StartResult>();
    // The Starts go straight into the queue with ids chosen by hand, past the context's calls.
    // Their Unary kinds are empty because only the start results matter here.
    ASSERT_TRUE(queue.push(ConnCmd{ConnCmd::Start{1, ws_rpc::Publish{"/a"}, "x",
                                                  StreamKind{StreamKind::Unary{}}, std::move(sent_tx)}}));
    // The topic is 65536 characters long, one more than the largest 16-bit value. Encoding fails
    // with "string too long", so this command puts no bytes on the socket.
    ASSERT_TRUE(queue.push(ConnCmd{ConnCmd::Start{3, ws_rpc::Publish{std::string(65536, 't')}, "y",
                                                  StreamKind{StreamKind::Unary{}}, std::move(refused_tx)}}));
    const auto sent = sent_rx.wait();
    const auto written = std::chrono::steady_clock::now();
    ASSERT_TRUE(sent.has_value() && sent->has_value());
    const auto refused = refused_rx.wait();
    ASSERT_TRUE(refused.has_value() && !refused->has_value());
    EXPECT_EQ(refused->error().to_string(), "string too long");
    std::chrono::steady_clock::time_point arrived;
    ASSERT_TRUE(gateway.wait_until(
        [&] {
          for (const auto& r : gateway.received()) {
            if (const auto* request = std::get_if<frame::Request>(&r.frame); request && request->stream_id == 1) {
              arrived = r.at;
              return true;
            }
          }
          return false;
        },
        10s));
    // The gap runs from the moment the test learns that the Start was handled to the arrival at
    // the gateway. It can be slightly negative when the frame arrives first, which does no harm to
    // an upper bound.
    gaps_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(arrived - written).count());
  }
  // A held-back REQUEST arrives 200 ms late every time; a load spike may
  // delay one attempt, not all three.
  EXPECT_LT(*std::min_element(gaps_ms.begin(), gaps_ms.end()), 150) << gaps_ms[0] << " " << gaps_ms[1] << " " << gaps_ms[2];
}

// Cancelling must free the callback at once, not when the period next runs out. The 10 s period is
// long enough that no timer is expected to fire during the 100 rounds.
TEST(WsTimers, ACancelledTimerLetsGoOfItsCallbackAndCancellingItAgainSucceeds) {
  ScriptedGateway gateway;
  auto runtime = WsRuntime::create(gateway.url(), std::nullopt);
  ASSERT_TRUE(runtime.has_value());
  auto& ws = **runtime;
  const CallbackGroup group(CallbackGroupType::MutuallyExclusive);
  auto held = std::make_shared<int>(0);
  for (int round = 0; round < 100; ++round) {
    auto id = ws.create_timer(10s, make_timer_callback([held] {}), group);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(ws.cancel_timer(*id).has_value());
    ASSERT_TRUE(ws.cancel_timer(*id).has_value());
  }
  // Every callback captured its own copy of the pointer, so a count of 1 means that none of the
  // 100 cancelled timers still keeps its callback.
  EXPECT_EQ(held.use_count(), 1);
  // A cancelled id stays known and can be cancelled again, but an id that was never issued is an
  // error. Only 100 timers were made, well short of 1000.
  EXPECT_EQ(ws.cancel_timer(1000).error().to_string(), "unknown timer id 1000");
}

// Subscribe Streams the gateway saw opened and not cancelled.
std::set<std::uint32_t> open_subscribe_streams(const ScriptedGateway& gateway) {
  // Replays the received frames in order: a Subscribe REQUEST adds its stream and a CANCEL removes
  // it. A CANCEL for another kind of stream finds nothing to erase.
  std::set<std::uint32_t> open;
  for (const auto& r : gateway.received()) {
    if (const auto* request = std::get_if<frame::Request>(&r.frame);
        request && std::holds_alternative<ws_rpc::Subscribe>(request->header)) {
      open.insert(request->stream_id);
    } else if (const auto* cancel = std::get_if<frame::Cancel>(&r.frame)) {
      open.erase(cancel->stream_id);
    }
  }
  return open;
}

TEST(WsSubscriptions, DestroyRacingAReopenLeavesOneStreamPerWantedTopic) {
  ScriptedGateway gateway;
  auto runtime = WsRuntime::create(gateway.url(), std::nullopt);
  ASSERT_TRUE(runtime.has_value());
  ASSERT_TRUE(gateway.wait_until([&] { return !gateway.opened().empty(); }, 10s));
  auto& ws = **runtime;
  const CallbackGroup group(CallbackGroupType::MutuallyExclusive);
  auto callback = make_topic_callback([](std::string_view) {});
  for (int round = 0; round < 50; ++round) {
    auto id = ws.subscribe("/race", callback, group, std::nullopt);
    ASSERT_TRUE(id.has_value());
    // Every third round gives the stream a moment to open before it is destroyed, and the others
    // destroy it at once. The destroy thus meets the subscription at different stages of opening.
    if (round % 3 == 0) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(ws.destroy_subscription(*id).has_value());
  }
  auto last = ws.subscribe("/race", callback, group, 7);
  ASSERT_TRUE(last.has_value());
  // Cancelled streams end with their TRAILER, and every task but the last
  // topic's has ended by then: no stream is reopened behind them.
  ASSERT_TRUE(gateway.wait_until([&] { return open_subscribe_streams(gateway).size() == 1; }, 10s));
  // The count can touch 1 for a moment while a late reopen is still on its way. Looking again
  // after a second catches a stream that appears behind a destroyed subscription.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(open_subscribe_streams(gateway).size(), 1u);
  ASSERT_TRUE(ws.destroy_subscription(*last).has_value());
  ASSERT_TRUE(gateway.wait_until([&] { return open_subscribe_streams(gateway).empty(); }, 10s));
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(open_subscribe_streams(gateway).empty());
  // Unlike a timer, a subscription is forgotten once destroyed, so destroying it a second time is
  // an error that names the id.
  EXPECT_EQ(ws.destroy_subscription(*last).error().to_string(), fmt::format("unknown subscription id {}", *last));
  EXPECT_EQ(ws.cancel_timer(7).error().to_string(), "unknown timer id 7");
}

}  // namespace
}  // namespace korvane::runtime::ws_runtime
