// How the gateway's HTTP server reads requests off the wire: where a request
// ends, which heads it refuses, targets in absolute form, "Expect:
// 100-continue", and how long it waits on a client that stalls.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ws_gateway/gateway_fixture.hpp"
#include "ws_gateway/server.hpp"

namespace korvane::ws_gateway {
namespace {

using namespace std::chrono_literals;
using testing_gateway::GatewayServer;
using testing_gateway::parse;
using testing_gateway::RawClient;
using testing_gateway::Reply;

// GET /echo answers the query, POST /echo the body.
void mount_echo(Router& router) {
  router.add("/echo", "GET", [](const HttpRequest& request) {
    return HttpResponse::text(200, "text/plain", request.query);
  });
  router.add("/echo", "POST", [](const HttpRequest& request) {
    return HttpResponse::text(200, "text/plain", request.body);
  });
}

// Every status line in what the server sent.
std::vector<int> statuses(const std::string& raw) {
  std::vector<int> out;
  for (std::size_t at = raw.find("HTTP/1."); at != std::string::npos; at = raw.find("HTTP/1.", at + 1)) {
    if (at == 0 || raw[at - 1] == '\n') out.push_back(std::stoi(raw.substr(at + 9, 3)));
  }
  return out;
}

// A request that a proxy in front would forward after the first one, and
// which the server must never see as a request of its own.
constexpr std::string_view kSmuggled = "GET /echo?smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

struct FramingCase {
  const char* name;
  std::string request;  // sent whole, then kSmuggled
  int status;           // of the one answer
  std::string body;     // of that answer
};

TEST_F(GatewayServer, EachRequestIsFramedOnceAndAmbiguousOrHostlessHeadsAreRefused) {
  start({}, mount_echo);
  const std::string close = "Connection: close\r\n";
  const FramingCase cases[] = {
      {"transfer_coding_xchunked", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n\r\n", 400, ""},
      {"chunked_then_identity", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400,
       ""},
      {"identity_alone", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: identity\r\n\r\n", 400, ""},
      {"identity_beside_a_length",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc", 400, ""},
      {"two_lengths_that_differ", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       400, ""},
      {"length_list_that_differs", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3, 4\r\n\r\nabcd", 400, ""},
      {"http11_without_host", "GET /echo?a HTTP/1.1\r\n" + close + "\r\n", 400, ""},
      {"two_hosts", "GET /echo?a HTTP/1.1\r\nHost: a\r\nHost: b\r\n" + close + "\r\n", 400, ""},
      {"chunked_body_is_read",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n" + close + "\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       "abc"},
      {"same_length_twice", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n" + close +
                                "\r\nabc",
       200, "abc"},
      {"http10_without_host", "GET /echo?old HTTP/1.0\r\n\r\n", 200, "old"},
      {"absolute_form", "GET http://127.0.0.1:1/echo?abs HTTP/1.1\r\nHost: 127.0.0.1\r\n" + close + "\r\n", 200, "abs"},
      {"absolute_form_scheme_in_capitals_without_path", "GET HTTPS://example.org?q HTTP/1.1\r\nHost: 127.0.0.1\r\n" + close +
                                                            "\r\n",
       404, ""},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    ASSERT_TRUE(client.connected());
    const std::string raw = client.exchange(c.request + std::string(kSmuggled));
    EXPECT_EQ(statuses(raw), std::vector<int>{c.status}) << raw;
    const Reply reply = parse(raw);
    EXPECT_EQ(reply.body, c.body);
    if (c.status == 400) {
      EXPECT_EQ(reply.header("Connection"), "close");
    }
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST_F(GatewayServer, AbsoluteFormTargetOfWsIsUpgraded) {
  start();
  RawClient client(port());
  ASSERT_TRUE(client.connected());
  const std::string authority = "127.0.0.1:" + std::to_string(port());
  client.send("GET http://" + authority + "/ws HTTP/1.1\r\nHost: " + authority +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n");
  const Reply reply = parse(client.read_until("\r\n\r\n"));
  EXPECT_EQ(reply.status, 101) << reply.head;
  EXPECT_EQ(reply.header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(GatewayServer, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  start({}, mount_echo);
  RawClient waiting(port());
  ASSERT_TRUE(waiting.connected());
  waiting.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nExpect: 100-Continue\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(waiting.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  waiting.send("abc");
  const std::string answer = waiting.read_until_close();
  EXPECT_EQ(statuses(answer), std::vector<int>{200});
  EXPECT_EQ(parse(answer).body, "abc");

  // A body that came with the head, and an HTTP/1.0 request, need no
  // interim answer.
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    RawClient eager(port());
    ASSERT_TRUE(eager.connected());
    const std::string raw = eager.exchange(std::string("POST /echo ") + version +
                                           "\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
                                           "Connection: close\r\n\r\nabc");
    EXPECT_EQ(statuses(raw), std::vector<int>{200});
    EXPECT_EQ(parse(raw).body, "abc");
  }
}

// A refused request's body that is still on its way does not reset the
// connection before the answer is read.
TEST_F(GatewayServer, RefusalReachesAClientStillSendingItsBody) {
  start({}, mount_echo);
  RawClient client(port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: identity\r\n\r\n"));
  const std::string body(256 << 10, 'b');
  EXPECT_TRUE(client.send(body));
  ::shutdown(client.fd(), SHUT_WR);
  const std::string raw = client.read_until_close();
  EXPECT_EQ(statuses(raw), std::vector<int>{400}) << raw.size();
}

RequestTimeouts short_timeouts(std::chrono::milliseconds head, std::chrono::milliseconds body,
                               std::chrono::milliseconds idle) {
  return RequestTimeouts{head, body, idle};
}

constexpr std::chrono::milliseconds kShort = 300ms;
constexpr std::chrono::milliseconds kLong = 60s;

struct StallCase {
  const char* name;
  RequestTimeouts timeouts;
  std::string answered;  // a keep-alive request answered first, or empty
  std::string stalled;   // then sent, and never completed
};

TEST_F(GatewayServer, ARequestThatStallsIsClosedOnceItsTimeHasPassed) {
  const std::string keep_alive = "GET /echo?first HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const StallCase cases[] = {
      {"fresh_connection_sending_nothing", short_timeouts(kShort, kLong, kLong), "", ""},
      {"head_half_sent", short_timeouts(kShort, kLong, kLong), "", "GET /echo HTTP/1.1\r\nHo"},
      {"body_one_byte_short", short_timeouts(kLong, kShort, kLong), "",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nabc"},
      {"chunked_body_stalled", short_timeouts(kLong, kShort, kLong), "",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab"},
      {"kept_alive_and_idle", short_timeouts(kLong, kLong, kShort), keep_alive, ""},
      {"next_head_half_sent", short_timeouts(kShort, kLong, kLong), keep_alive, "GET /echo HTTP/1.1\r\n"},
  };
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.name);
    start({}, mount_echo, c.timeouts);
    RawClient client(port());
    ASSERT_TRUE(client.connected());
    if (!c.answered.empty()) {
      client.send(c.answered);
      EXPECT_EQ(parse(client.read_until("first")).status, 200);
    }
    const auto sent = std::chrono::steady_clock::now();
    if (!c.stalled.empty()) client.send(c.stalled);
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_GE(std::chrono::steady_clock::now() - sent, kShort / 2);
    EXPECT_TRUE(gateway_->stop().has_value());
    gateway_.reset();
  }
}

// The head has its time in all, however it trickles in; a body has its
// time between pieces, and may take longer in all.
TEST_F(GatewayServer, HeadTimeBoundsTheWholeHeadAndBodyTimeEachPiece) {
  start({}, mount_echo, short_timeouts(500ms, 2s, kLong));
  RawClient slow_head(port());
  ASSERT_TRUE(slow_head.connected());
  const std::string head = "GET /echo?slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(200, 'p') + "\r\n\r\n";
  const auto began = std::chrono::steady_clock::now();
  for (char byte : head) {
    if (!slow_head.send(std::string_view(&byte, 1))) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(slow_head.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 50ms * static_cast<int>(head.size()));

  RawClient slow_body(port());
  ASSERT_TRUE(slow_body.connected());
  const std::string body(30, 'x');
  slow_body.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 30\r\nConnection: close\r\n\r\n");
  for (char byte : body) {
    slow_body.send(std::string_view(&byte, 1));
    std::this_thread::sleep_for(100ms);
  }
  const Reply reply = parse(slow_body.read_until_close());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, body);
}

// Times that never end are taken as that, not wrapped into the past.
TEST_F(GatewayServer, RequestTimesAtTheirLargestNeverCloseAConnection) {
  constexpr auto kNever = std::chrono::milliseconds::max();
  start({}, mount_echo, short_timeouts(kNever, kNever, kNever));
  RawClient client(port());
  ASSERT_TRUE(client.connected());
  for (const std::string round : {"one", "two"}) {
    client.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\n" + round);
    EXPECT_NE(client.read_until("\r\n\r\n" + round).find("\r\n\r\n" + round), std::string::npos) << round;
  }
  EXPECT_TRUE(client.open_and_quiet());
}

// A stream that sends nothing for a while; it ends when the server is done.
class QuietStream : public BodyStream {
 public:
  void set_waker(std::function<void()>) override {}
  Poll poll(Clock::time_point) override { return Poll{std::exchange(first_, ""), false, Clock::time_point::max()}; }
  void close() override {}

 private:
  std::string first_ = "data: hello\n\n";
};

// Answers, sessions and streams take the time they take: the request
// times bound only the reading of requests.
TEST_F(GatewayServer, SlowHandlersEventStreamsAndWebSocketSessionsOutliveTheRequestTimes) {
  start({},
        [](Router& router) {
          router.add("/slow", "GET", [](const HttpRequest&) {
            std::this_thread::sleep_for(1s);
            return HttpResponse::text(200, "text/plain", "late");
          });
          router.add("/events", "GET", [](const HttpRequest&) {
            HttpResponse response = HttpResponse::empty(200);
            response.stream = std::make_shared<QuietStream>();
            return response;
          });
        },
        short_timeouts(kShort, kShort, kShort));
  EXPECT_EQ(request("GET", "/slow").body, "late");

  RawClient events(port());
  ASSERT_TRUE(events.connected());
  events.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(events.read_until("hello").find("data: hello"), std::string::npos);

  RawClient session(port());
  ASSERT_TRUE(session.connected());
  session.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  ASSERT_EQ(parse(session.read_until("\r\n\r\n")).status, 101);

  std::this_thread::sleep_for(5 * kShort);
  EXPECT_TRUE(events.open_and_quiet());
  // A masked, empty ping; the session answers it with a pong.
  session.send(std::string("\x89\x80\0\0\0\0", 6));
  const std::string pong("\x8a\0", 2);
  EXPECT_NE(session.read_until(pong).find(pong), std::string::npos);
  EXPECT_TRUE(gateway_->stop().has_value());
}

// Idle connections hold no descriptor past their time: the server reclaims
// every one of many, and still serves the next client.
TEST_F(GatewayServer, ManyIdleConnectionsAreAllReclaimed) {
  start({}, mount_echo, short_timeouts(500ms, 500ms, 500ms));
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 250; ++i) {
    idle.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(idle.back()->connected());
    if (i % 3 == 1) idle.back()->send("GET /echo HTTP/1.1\r\n");
    if (i % 3 == 2) idle.back()->send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9\r\n\r\nab");
  }
  std::vector<pollfd> open;
  for (const auto& client : idle) open.push_back(pollfd{client->fd(), POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_GE(::poll(open.data(), open.size(), 1000), 0);
    std::erase_if(open, [](const pollfd& entry) {
      char byte;
      return entry.revents != 0 && ::recv(entry.fd, &byte, 1, MSG_DONTWAIT) <= 0;
    });
  }
  EXPECT_TRUE(open.empty()) << open.size() << " of 250 still open";
  EXPECT_EQ(request("GET", "/echo?next").body, "next");
}

struct RefusalCase {
  const char* name;
  std::string request;  // sent whole, then the client stops sending
  int status;
};

// Every request the server cannot take gets an answer the client can read,
// and the connection then closes, as for an ambiguous head.
TEST_F(GatewayServer, OversizeAndMalformedRequestsAreAnsweredThenClosed) {
  start({}, mount_echo);
  const std::string big_body(2 << 20, 'b');
  std::string big_chunks;
  for (int i = 0; i < 40; ++i) big_chunks += "8000\r\n" + std::string(0x8000, 'c') + "\r\n";
  const RefusalCase cases[] = {
      {"head_over_the_limit", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(9000, 'p') + "\r\n\r\n",
       431},
      {"target_over_the_limit", "GET /echo?" + std::string(9000, 'q') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414},
      {"body_over_the_limit_by_its_length",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(big_body.size()) + "\r\n\r\n" + big_body,
       413},
      {"chunked_body_over_the_limit",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + big_chunks + "0\r\n\r\n", 413},
      {"unknown_method", "FROB /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 501},
      {"version_2", "GET /echo HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 505},
      {"version_0_9", "GET /echo HTTP/0.9\r\nHost: 127.0.0.1\r\n\r\n", 505},
      {"chunk_size_not_hex", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       400},
      {"chunk_longer_than_its_size",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n", 400},
      {"http10_with_transfer_encoding",
       "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"space_in_a_field_name", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nBad Field: y\r\n\r\n", 400},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.request));
    ::shutdown(client.fd(), SHUT_WR);
    const std::string raw = client.read_until_close();
    EXPECT_EQ(statuses(raw), std::vector<int>{c.status}) << raw.substr(0, 200);
    EXPECT_EQ(parse(raw).header("Connection"), "close");
  }
}

TEST_F(GatewayServer, MethodNotAllowedNamesTheMethodsThePathTakes) {
  start({}, mount_echo);
  const Reply echo = request("PUT", "/echo", "Content-Length: 0\r\n");
  EXPECT_EQ(echo.status, 405);
  EXPECT_EQ(echo.header("Allow"), "GET, HEAD, POST, OPTIONS");
  const Reply discover = request("DELETE", "/api/v1/discover");
  EXPECT_EQ(discover.status, 405);
  EXPECT_EQ(discover.header("Allow"), "GET, HEAD, OPTIONS");
}

// A stream with a megabyte to send at every poll, for ever.
class EndlessStream : public BodyStream {
 public:
  void set_waker(std::function<void()>) override {}
  Poll poll(Clock::time_point) override { return Poll{std::string(1 << 20, 'e'), false, Clock::time_point::max()}; }
  void close() override { closed = true; }
  std::atomic<bool> closed = false;
};

// Answers far larger than the socket takes: one body of 64 MiB made for
// the request (the route keeps a weak hold on the last one made), and an
// endless stream.
struct LargeAnswers {
  std::mutex mutex;
  std::weak_ptr<const std::string> body;
  bool asked = false;
  std::shared_ptr<EndlessStream> stream = std::make_shared<EndlessStream>();

  void mount(Router& router) {
    router.add("/large", "GET", [this](const HttpRequest&) {
      auto made = std::make_shared<const std::string>(64 << 20, 'l');
      std::lock_guard lock(mutex);
      body = made;
      asked = true;
      return HttpResponse::json(std::move(made));
    });
    router.add("/endless", "GET", [this](const HttpRequest&) {
      HttpResponse response = HttpResponse::empty(200);
      response.stream = stream;
      return response;
    });
  }
  bool let_go(std::string_view path) {
    if (path == "/endless") return stream->closed;
    std::lock_guard lock(mutex);
    return asked && body.expired();
  }
};

// A client that stops reading holds its descriptor and its answer only
// until no write has moved for the write time.
TEST_F(GatewayServer, AClientThatStopsReadingIsClosedOnceNoWriteMoves) {
  LargeAnswers answers;
  RequestTimeouts timeouts;
  timeouts.write_progress = kShort;
  start({}, [&](Router& router) { answers.mount(router); }, timeouts);
  for (const char* path : {"/large", "/endless"}) {
    SCOPED_TRACE(path);
    RawClient client(port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!answers.let_go(path) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(answers.let_go(path));
    // What the socket held still arrives, then the end.
    EXPECT_LT(client.read_until_close().size(), std::size_t{64} << 20);
  }
}

}  // namespace
}  // namespace korvane::ws_gateway
