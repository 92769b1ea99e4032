// ServiceClient against a raw ROUTER playing the broker, so each frame the
// client sends and each reply shape it gets can be set by hand.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service_bus/client.hpp"
#include "support/raw_peer.hpp"

namespace korvane::service_bus {
namespace {

using namespace std::string_literals;
using errors::BusErrorKind;
using test_support::RawFrames;
using test_support::RawPeer;
using Clock = std::chrono::steady_clock;

// The members depend on one another in the order declared: the router needs the context, and the
// endpoint comes from binding the router. Port 0 lets the system choose, so tests can run side by
// side.
struct FakeBroker {
  std::shared_ptr<zmq::context_t> ctx = std::make_shared<zmq::context_t>();
  RawPeer router{zmq::socket_type::router, ctx};
  std::string endpoint = router.bind("tcp://127.0.0.1:0");

  ServiceClient client() {
    auto c = ServiceClient::with_context_hwm(ctx, endpoint, 4, 4);
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
  }

  // The next request as (identity, service, request id, payload).
  RawFrames request() {
    // A ROUTER puts the sender's identity in front of what arrives, which makes five frames:
    // identity, empty delimiter, service, request id and payload. The delimiter is checked and
    // left out, so callers find the request id at index 2.
    auto frames = router.recv();
    EXPECT_TRUE(frames && frames->size() == 5 && (*frames)[1].empty());
    if (!frames || frames->size() != 5) return {};
    return {(*frames)[0], (*frames)[2], (*frames)[3], (*frames)[4]};
  }

  void reply(const std::string& identity, RawFrames frames) {
    // The ROUTER uses the first frame to pick the connection and does not send it on. The empty
    // frame after it is the delimiter the client expects ahead of its three reply frames.
    frames.insert(frames.begin(), {identity, ""});
    router.send(frames);
  }
};

// The form without dashes: 32 lower-case hex digits.
bool is_simple_uuid(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ServiceClientTest, DefaultEndpointIsLocalhostServicePort) {
  // No broker is needed, because a ZeroMQ connect returns before any peer is there.
  auto client = ServiceClient::with_context_hwm(std::make_shared<zmq::context_t>(), std::nullopt, 4, 4);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->endpoint(), "tcp://localhost:15662");
}

TEST(ServiceClientTest, CallSendsItsIdOrAFreshOneAndReturnsThePayload) {
  FakeBroker broker;
  auto client = broker.client();
  std::string reply;
  // The call blocks, so it runs in a thread while the test answers as the broker. A failed call
  // shows up as "?", which no reply here contains.
  std::thread caller([&] { reply = client.call("svc", "ping", std::nullopt, std::chrono::seconds(5)).value_or("?"); });
  auto req = broker.request();
  EXPECT_EQ(req[1], "svc");
  EXPECT_TRUE(is_simple_uuid(req[2])) << req[2];
  EXPECT_EQ(req[3], "ping");
  broker.reply(req[0], {"svc", req[2], "pong"});
  caller.join();
  EXPECT_EQ(reply, "pong");

  caller = std::thread([&] { reply = client.call("svc", "", "my-id").value_or("?"); });
  req = broker.request();
  EXPECT_EQ(req[2], "my-id");
  broker.reply(req[0], {"svc", "my-id", ""});
  caller.join();
  // The variable still held "pong" from the first call and a failure would store "?", so an empty
  // string proves that the empty payload was delivered.
  EXPECT_EQ(reply, "");
}

// The largest nanosecond count is about 292 years. Added to the current time it would overflow a
// signed 64-bit value and give a deadline in the past, so the client has to limit it.
TEST(ServiceClientTest, CallWithTheLargestTimeoutWaitsForItsReply) {
  FakeBroker broker;
  auto client = broker.client();
  std::expected<std::string, errors::BusError> reply = std::string("?");
  std::thread caller([&] { reply = client.call("svc", "ping", "big", std::chrono::nanoseconds::max()); });
  auto req = broker.request();
  // Answered well after the client began to wait, so a wait that ended at
  // once has already failed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  broker.reply(req[0], {"svc", "big", "pong"});
  caller.join();
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(*reply, "pong");
}

TEST(ServiceClientTest, TimeoutNamesTheServiceAndSecondsAndTheNextCallSendsOnAFreshSocket) {
  struct Row {
    std::chrono::nanoseconds timeout;
    const char* text;
  };
  for (const Row row : {Row{std::chrono::milliseconds(500), "service 'svc' timed out after 0.5s"},
                        Row{std::chrono::seconds(1), "service 'svc' timed out after 1s"}}) {
    SCOPED_TRACE(row.text);
    FakeBroker broker;
    auto client = broker.client();
    const auto start = Clock::now();
    auto silent = client.call("svc", "x", "r1", row.timeout);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind(), BusErrorKind::Timeout);
    EXPECT_EQ(silent.error().to_string(), row.text);
    EXPECT_GE(Clock::now() - start, row.timeout - std::chrono::milliseconds(20));  // poll granularity
    // The timed-out request did reach the broker and must be read first, or the next request()
    // would return it in place of r2. Its identity stands for the old socket: a ROUTER gives each
    // new connection a new one.
    const std::string first_identity = broker.request()[0];

    std::string reply;
    std::thread caller([&] { reply = client.call("svc", "x", "r2", std::chrono::seconds(5)).value_or("?"); });
    auto req = broker.request();
    EXPECT_NE(req[0], first_identity);
    broker.reply(req[0], {"svc", "r2", "ok"});
    caller.join();
    EXPECT_EQ(reply, "ok");
  }
}

// After a malformed reply the client cannot tell what else may arrive on that socket, so the next
// call must come from a new one. Each row breaks one part of a valid reply: the id, the service
// name or the number of frames.
TEST(ServiceClientTest, BadRepliesAreProtocolErrorsAndRebuildTheSocket) {
  struct Row {
    const char* name;
    RawFrames reply;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"request id mismatch", {"svc", "other", "b"}, "request id mismatch: \"other\""},
      {"service mismatch", {"svd", "r", "b"}, "service name mismatch: \"svd\""},
      {"frame count", {"svc", "r"}, "expected 3 reply frames, got 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeBroker broker;
    auto client = broker.client();
    std::expected<std::string, errors::BusError> result;
    std::thread caller([&] { result = client.call("svc", "x", "r", std::chrono::seconds(5)); });
    const std::string identity = broker.request()[0];
    broker.reply(identity, row.reply);
    caller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), BusErrorKind::Protocol);
    EXPECT_EQ(result.error().to_string(), row.error);

    caller = std::thread([&] { result = client.call("svc", "x", "r2", std::chrono::seconds(5)); });
    auto req = broker.request();
    // A different identity shows that the socket was replaced, and the good reply that follows
    // shows that the client stays usable after the error.
    EXPECT_NE(req[0], identity);
    broker.reply(req[0], {"svc", "r2", "fine"});
    caller.join();
    EXPECT_EQ(result, "fine");
  }
}

// An error body inside a well-formed reply is a normal end of the exchange: the call fails with
// the decoded error, but the socket is kept and the next request arrives under the same identity.
TEST(ServiceClientTest, ErrorReplyBodyBecomesItsBusErrorAndKeepsTheSocket) {
  FakeBroker broker;
  auto client = broker.client();
  std::expected<std::string, errors::BusError> result;
  std::thread caller([&] { result = client.call("svc", "x", "r", std::chrono::seconds(5)); });
  const std::string identity = broker.request()[0];
  // The s suffix keeps the whole literal, including the zero byte between code and name; as a
  // plain C string it would end after NO_WORKER.
  broker.reply(identity, {"svc", "r", "NO_WORKER\0svc"s});
  caller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), errors::BusError::no_worker("svc"));

  caller = std::thread([&] { result = client.call("svc", "x", "r2"); });
  auto req = broker.request();
  EXPECT_EQ(req[0], identity);
  broker.reply(req[0], {"svc", "r2", "ok"});
  caller.join();
  EXPECT_EQ(result, "ok");
}

TEST(ServiceClientTest, CallWithTimeoutAndNoBrokerTimesOutOnceTheSendDoes) {
  auto ctx = std::make_shared<zmq::context_t>();
  RawPeer probe(zmq::socket_type::router, ctx);
  const std::string unused = probe.bind("tcp://127.0.0.1:0");
  // Binding and unbinding yields a valid address on which nobody listens any more, so the client
  // has no peer to send to.
  probe.socket().unbind(unused);
  auto client = ServiceClient::with_context_hwm(ctx, unused, 4, 4);
  ASSERT_TRUE(client);
  auto result = client->call("svc", "x", std::nullopt, std::chrono::milliseconds(200));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), BusErrorKind::Timeout);
  // Running out of time while sending gives the same kind and text as waiting in vain for a reply;
  // callers need not tell the two apart.
  EXPECT_EQ(result.error().to_string(), "service 'svc' timed out after 0.2s");
}

TEST(ServiceClientTest, AClientThatFindsNoRoomSaysWhichLimitItReached) {
  FakeBroker broker;
  auto context = std::make_shared<zmq::context_t>();
  // The limit has to be set before the context opens its first socket. The broker has a context of
  // its own, so its socket does not count towards the 40.
  zmq_ctx_set(context->handle(), ZMQ_MAX_SOCKETS, 40);
  std::vector<ServiceClient> made;
  for (int i = 0; i < 100; ++i) {
    auto client = ServiceClient::with_context_hwm(context, broker.endpoint, 4, 4);
    if (!client) {
      EXPECT_EQ(client.error().to_string(),
                "zmq error: Too many open files: the ZeroMQ context's socket limit (ZMQ_MAX_SOCKETS 40) is reached");
      return;
    }
    // Keeping each client alive keeps its sockets in use. If they were dropped here, the limit
    // would never be reached.
    made.push_back(std::move(*client));
  }
  ADD_FAILURE() << "100 clients on a context of 40 sockets";
}

TEST(ServiceClientTest, ACallOutOfTimeBeforeItsConnectionCompletesTimesOut) {
  FakeBroker broker;
  // The second value is 100 microseconds. Each round makes a new client, so that the call starts
  // before the connection is complete, and even a time-out of zero must end as Timeout.
  for (auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(100'000)}) {
    auto client = broker.client();
    auto result = client.call("svc", "x", std::nullopt, timeout);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), BusErrorKind::Timeout);
  }
}


TEST(ServiceClientTest, ATimeoutCountsFromTheStartOfTheCallIncludingTheWaitForTheSocket) {
  FakeBroker broker;
  auto client = broker.client();
  std::string first;
  std::thread holder([&] { first = client.call("svc", "slow", "r1").value_or("?"); });
  // Once the broker has this request, the first call is known to hold the socket; only then is the
  // second call timed.
  auto held = broker.request();
  // The first call holds the socket until it is answered; the second gives
  // up within its own time-out instead of after the first call.
  const auto start = Clock::now();
  auto waiting = client.call("svc", "x", "r2", std::chrono::milliseconds(200));
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().to_string(), "service 'svc' timed out after 0.2s");
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  // The first call still gets its answer on the same socket, so the second one giving up has not
  // disturbed the exchange in progress.
  broker.reply(held[0], {"svc", "r1", "late"});
  holder.join();
  EXPECT_EQ(first, "late");
}

TEST(ServiceClientTest, AnUntimedCallAfterATimedOneIsNotBoundByTheEarlierTimeout) {
  auto ctx = std::make_shared<zmq::context_t>();
  // An IPC path of this process's own: a TCP port given up for a while could
  // be taken by another test before the late broker binds it.
  const std::string endpoint = fmt::format("ipc:///tmp/korvane-untimed-call-{}.ipc", ::getpid());
  auto client = ServiceClient::with_context_hwm(ctx, endpoint, 4, 4);
  ASSERT_TRUE(client);
  // The timed call has to fail here, as any limit it set on the socket is what the next call must
  // not inherit.
  ASSERT_FALSE(client->call("svc", "x", "r1", std::chrono::milliseconds(50)));
  // No broker for longer than the earlier call's bound: the untimed call
  // waits for one instead of failing.
  std::expected<std::string, errors::BusError> reply = std::string("?");
  std::thread caller([&] { reply = client->call("svc", "x", "r2"); });
  // The 300 ms without a broker are six times the earlier 50 ms bound, so a leftover limit would
  // already have failed the untimed call.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  RawPeer late(zmq::socket_type::router, ctx);
  late.bind(endpoint);
  auto req = late.recv();
  const bool got_request = req && req->size() == 5;
  // Answered even when the request is not what was expected, so that the
  // caller ends and the failure is reported instead of a joinable thread.
  late.send({got_request ? (*req)[0] : std::string(), "", "svc", "r2", "ok"});
  // Without a request there is no identity to route the reply to, so the caller would wait for
  // ever. Shutting the context down makes its blocking socket calls fail and lets the join return.
  if (!got_request) ctx->shutdown();
  caller.join();
  std::filesystem::remove(endpoint.substr(std::string("ipc://").size()));
  ASSERT_TRUE(got_request);
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(*reply, "ok");
}

}  // namespace
}  // namespace korvane::service_bus
