/*
 * Drives the readiness checks over real HTTP against a local server whose answers each test
 * scripts. A check builds its list URL from a base and a kind, fetches the list, and looks for a
 * named entry with at least one worker; a failure along the way reads as not ready instead of
 * raising an error. The first tests pin down how bodies, statuses, redirects and base URLs are
 * read. The wait tests then repeat that check through a server that counts its requests, so both
 * the answer and the number of polls can be compared. Routes must be set before the check that
 * relies on them.
 */
#include "runtime/readiness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "support/http_server.hpp"

namespace korvane::runtime::console_ready {
namespace {

using namespace std::chrono_literals;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;
using Clock = std::chrono::steady_clock;

// Takes entries already joined by commas, so an empty argument gives a valid envelope with an
// empty list.
std::string services(const std::string& entries) { return R"({"services":[)" + entries + "]}"; }

// One list body, the name asked for, and whether that pair must read ready.
struct BodyRow {
  const char* name;
  std::string body;
  const char* asked;
  bool ready;
};

// The whole list has to decode before an entry counts: a bad second entry makes even a good first
// one read not ready. Names are compared after dropping at most one leading slash from each side,
// so "/a" equals "a", while "//x" becomes "/x" and the asked "/x" becomes "x", which differ. The
// count must be a whole number that fits 64 unsigned bits; 18446744073709551616 is 2^64, one too
// many. Duplicate keys in an entry or in the envelope spoil the body, while unknown members are
// skipped whatever they hold.
TEST(ReadinessTest, ServiceListBodiesAnswerReadyOnlyForAFirstMatchingEntryWithWorkers) {
  const BodyRow rows[] = {
      {"one worker", services(R"({"name":"/a","workers":1})"), "/a", true},
      {"many workers", services(R"({"name":"/a","workers":7})"), "/a", true},
      {"zero workers", services(R"({"name":"/a","workers":0})"), "/a", false},
      {"unknown name", services(R"({"name":"/a","workers":1})"), "/b", false},
      {"empty list", services(""), "/a", false},
      {"first entry decides", services(R"({"name":"/a","workers":0},{"name":"/a","workers":3})"), "/a", false},
      {"leading slash on the entry", services(R"({"name":"/korvane/tank/reset","workers":1})"),
       "korvane/tank/reset", true},
      {"leading slash on the name", services(R"({"name":"korvane/tank/reset","workers":1})"),
       "/korvane/tank/reset", true},
      {"two slashes match only themselves", services(R"({"name":"//x","workers":1})"), "/x", false},
      {"two slashes match themselves", services(R"({"name":"//x","workers":1})"), "//x", true},
      {"slash entry matches the empty name", services(R"({"name":"/","workers":1})"), "", true},
      {"empty entry matches the empty name", services(R"({"name":"","workers":1})"), "", true},
      {"other members ignored",
       R"({"total":2,"services":[{"rate":1.5,"name":"/a","tags":{"name":[1]},"workers":1}],"x":[{"workers":-1}]})",
       "/a", true},
      {"white space around the value", " \n" + services(R"({"name":"/a","workers":1})") + " \t\r\n", "/a", true},
      {"negative workers", services(R"({"name":"/a","workers":-1})"), "/a", false},
      {"fractional workers", services(R"({"name":"/a","workers":1.5})"), "/a", false},
      {"workers as text", services(R"({"name":"/a","workers":"1"})"), "/a", false},
      {"workers too large", services(R"({"name":"/a","workers":18446744073709551616})"), "/a", false},
      {"name not text", services(R"({"name":1,"workers":1})"), "/a", false},
      {"entry without workers", services(R"({"name":"/a"})"), "/a", false},
      {"entry without name", services(R"({"workers":1})"), "/a", false},
      {"later bad entry spoils the list", services(R"({"name":"/a","workers":1},{"name":"/b"})"), "/a", false},
      {"entry not an object", services(R"(["/a",1])"), "/a", false},
      {"repeated name", services(R"({"name":"/a","name":"/a","workers":1})"), "/a", false},
      {"repeated envelope member",
       R"({"services":[{"name":"/a","workers":1}],"services":[{"name":"/a","workers":1}]})", "/a", false},
      {"missing envelope member", R"({"actions":[{"name":"/a","workers":1}]})", "/a", false},
      {"envelope member not a list", R"({"services":{"name":"/a","workers":1}})", "/a", false},
      {"envelope member null", R"({"services":null})", "/a", false},
      {"top level list", R"([{"name":"/a","workers":1}])", "/a", false},
      {"trailing garbage", services(R"({"name":"/a","workers":1})") + " x", "/a", false},
      {"invalid json", R"({"services":[{"name":"/a","workers":1}])", "/a", false},
      {"bytes that are not UTF-8 read as replacement characters", services("{\"name\":\"/a\xff\",\"workers\":1}"),
       "/a\xef\xbf\xbd", true},
      {"bytes that are not UTF-8 elsewhere", services("{\"name\":\"/b\",\"note\":\"\xc3\",\"workers\":1}"), "/b",
       true},
      {"empty body", "", "/a", false},
  };
  HttpServer server;
  for (const BodyRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Setting the route again replaces the body of the row before, so one server does for the
    // whole table.
    server.route("/api/v1/services", HttpResponse::json(row.body));
    EXPECT_EQ(is_ready(server.base_url(), ReadyKind::Services, row.asked), row.ready);
  }
}

// Tells apart a name that is listed and one that is not, which is_ready folds into the same false.
TEST(ReadinessTest, FetchWorkersReturnsTheCountOfTheFirstMatchingEntry) {
  HttpServer server;
  const std::string entries = R"({"name":"/b","workers":9},{"name":"a","workers":4},{"name":"/a","workers":2})";
  server.route("/api/v1/services", HttpResponse::json(services(entries)));
  // "/b" with 9 is passed over, then "a" matches "/a" without its slash and gives 4; the exact
  // spelling further on, with 2, is not preferred.
  EXPECT_EQ(fetch_workers(server.base_url(), ReadyKind::Services, "/a"), 4u);
  // An unlisted name gives no value rather than a count of 0.
  EXPECT_EQ(fetch_workers(server.base_url(), ReadyKind::Services, "/c"), std::nullopt);
}

// The kind picks both the path and the envelope member, and each has to be right on its own.
TEST(ReadinessTest, ActionChecksReadTheActionListAndItsEnvelope) {
  HttpServer server;
  server.route("/api/v1/services", HttpResponse::json(services(R"({"name":"/nav","workers":1})")));
  // Only the service list exists at this point, and its ready entry of the same name must not
  // answer for an action.
  EXPECT_FALSE(is_ready(server.base_url(), ReadyKind::Actions, "/nav"));
  server.route("/api/v1/actions", HttpResponse::json(services(R"({"name":"/nav","workers":1})")));
  // The path is now right but the envelope still says "services", so the entry inside does not
  // count.
  EXPECT_FALSE(is_ready(server.base_url(), ReadyKind::Actions, "/nav"));
  server.route("/api/v1/actions", HttpResponse::json(R"({"actions":[{"name":"/nav","workers":2}]})"));
  EXPECT_TRUE(is_ready(server.base_url(), ReadyKind::Actions, "/nav"));
  EXPECT_TRUE(is_ready(server.base_url(), ReadyKind::Services, "/nav"));
  // Four checks make four requests in call order. The first is recorded although its path had no
  // route yet, and no check falls back to the other list.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/api/v1/actions", "/api/v1/actions", "/api/v1/actions",
                                                         "/api/v1/services"}));
}

// The body alone would read ready, so the false answers can come only from the status.
TEST(ReadinessTest, ErrorStatusAnswersNotReadyWhateverTheBody) {
  HttpServer server;
  const std::string body = services(R"({"name":"/a","workers":1})");
  for (int status : {404, 500, 503}) {
    SCOPED_TRACE(status);
    server.route("/api/v1/services", HttpResponse::json(body, status));
    EXPECT_FALSE(is_ready(server.base_url(), ReadyKind::Services, "/a"));
  }
}

TEST(ReadinessTest, RedirectIsFollowedToTheList) {
  HttpServer server;
  server.route("/list", HttpResponse::json(services(R"({"name":"/a","workers":1})")));
  // The entry is served at "/list" alone, so a ready answer proves that the redirects were
  // followed to their end.
  server.redirect_chain("/api/v1/services", 2, "/list");
  EXPECT_TRUE(is_ready(server.base_url(), ReadyKind::Services, "/a"));
}

// A base, possibly absent, with the full list URL it must turn into for the kind.
struct UrlRow {
  const char* name;
  std::optional<std::string_view> base;
  ReadyKind kind;
  const char* url;
};

TEST(ReadinessTest, BaseIsTrimmedDefaultedAndNormalisedBeforeThePath) {
  const UrlRow rows[] = {
      {"no base", std::nullopt, ReadyKind::Services, "http://127.0.0.1:15570/api/v1/services"},
      {"empty base", "", ReadyKind::Actions, "http://127.0.0.1:15570/api/v1/actions"},
      {"white space only", " \t\n", ReadyKind::Services, "http://127.0.0.1:15570/api/v1/services"},
      {"without scheme", "127.0.0.1:15570", ReadyKind::Services, "http://127.0.0.1:15570/api/v1/services"},
      {"trailing slashes", "http://h:1///", ReadyKind::Actions, "http://h:1/api/v1/actions"},
      {"surrounding white space", "  https://h:2/ \n", ReadyKind::Services, "https://h:2/api/v1/services"},
      {"with a path", "http://h:3/console/", ReadyKind::Actions, "http://h:3/console/api/v1/actions"},
  };
  for (const UrlRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ready_url(row.base, row.kind), row.url);
  }
}

// Sends the normalised URL over the wire, through the single check and the wait alike, where the
// table above compares only text.
TEST(ReadinessTest, BaseWithoutSchemeAndWithTrailingSlashesReachesTheServer) {
  HttpServer server;
  server.route("/api/v1/services", HttpResponse::json(services(R"({"name":"/a","workers":1})")));
  const std::string base = " 127.0.0.1:" + std::to_string(server.port()) + "// ";
  EXPECT_TRUE(is_ready(base, ReadyKind::Services, "/a"));
  EXPECT_TRUE(wait_until_ready(base, ReadyKind::Services, "/a", 5s));
}

TEST(ReadinessTest, UnreachableApiAnswersNotReady) {
  // Declared outside the block so that the address outlives the server that had it.
  std::string base;
  {
    HttpServer gone;  // its port is closed once it is destroyed
    base = gone.base_url();
  }
  EXPECT_FALSE(is_ready(base, ReadyKind::Services, "/a"));
  // A failed connection does not end the wait with an error; it counts as one more not ready
  // answer until the time-out.
  EXPECT_FALSE(wait_until_ready(base, ReadyKind::Actions, "/a", 100ms));
}

// A service list that shows "/a" with no worker for the first `not_ready`
// requests and with one worker after them.
void serve_becoming_ready(HttpServer& server, std::shared_ptr<std::atomic<int>> count, int not_ready) {
  // The handler holds its own share of the counter, so the count stays valid for as long as the
  // route does, while the test reads it through the other share.
  server.route("/api/v1/services", [count, not_ready](const HttpRequest&) {
    // fetch_add returns the count before this request: with not_ready 3, the requests that see 0,
    // 1 and 2 show no worker and the fourth, seeing 3, shows one.
    const int workers = count->fetch_add(1) >= not_ready ? 1 : 0;
    return HttpResponse::json(services(R"({"name":"/a","workers":)" + std::to_string(workers) + "}"));
  });
}

// No time-out means waiting without limit. The largest duration needs care because adding it to
// the current time would overflow the clock's range, and a wrapped deadline would lie in the past
// and end the wait too early.
TEST(ReadinessWaitTest, WaitPollsUntilTheNameGetsAWorker) {
  for (const std::optional<std::chrono::nanoseconds> timeout :
       {std::optional<std::chrono::nanoseconds>(30s), std::optional<std::chrono::nanoseconds>(),
        std::optional<std::chrono::nanoseconds>(std::chrono::nanoseconds::max())}) {
    SCOPED_TRACE(!timeout ? "without a time-out" : *timeout == 30s ? "with a time-out" : "with the largest time-out");
    HttpServer server;
    auto count = std::make_shared<std::atomic<int>>(0);
    serve_becoming_ready(server, count, 3);
    EXPECT_TRUE(wait_until_ready(server.base_url(), ReadyKind::Services, "/a", timeout));
    // Three not ready answers and the ready one: the wait stops at the first success and makes no
    // further check.
    EXPECT_EQ(count->load(), 4);
  }
}

TEST(ReadinessWaitTest, WaitOnANameThatNeverGetsAWorkerChecksUntilItsTimeOutAndAnswersFalse) {
  HttpServer server;
  auto count = std::make_shared<std::atomic<int>>(0);
  // A threshold far beyond what the wait can reach keeps the name without a worker throughout.
  serve_becoming_ready(server, count, 1'000'000);
  const auto start = Clock::now();
  EXPECT_FALSE(wait_until_ready(server.base_url(), ReadyKind::Services, "/a", 250ms));
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 250ms);
  // The 2 s are slack for a slow machine; the lower bound above has none, since giving up early
  // would be wrong.
  EXPECT_LT(elapsed, 250ms + 2s);
  // Checks 50 ms apart from the start to the deadline: at most six.
  EXPECT_GE(count->load(), 2);
  // Checks at 0, 50, 100, 150, 200 and 250 ms make the six; slow answers can only lower the
  // number.
  EXPECT_LE(count->load(), 6);
}

// The check comes before the deadline is looked at, so even a zero time-out can answer true.
TEST(ReadinessWaitTest, WaitWithATimeOutOfZeroMakesExactlyOneCheck) {
  HttpServer server;
  auto count = std::make_shared<std::atomic<int>>(0);
  serve_becoming_ready(server, count, 0);
  EXPECT_TRUE(wait_until_ready(server.base_url(), ReadyKind::Services, "/a", 0s));
  EXPECT_EQ(count->load(), 1);

  // The counter carries on from 1, which is still below the new threshold, so this answer shows no
  // worker.
  serve_becoming_ready(server, count, 1'000'000);
  EXPECT_FALSE(wait_until_ready(server.base_url(), ReadyKind::Services, "/a", 0s));
  // One check from each of the two waits.
  EXPECT_EQ(count->load(), 2);
}

TEST(ReadinessWaitTest, WaitReturnsWithinItsTimeOutWhenTheServerAcceptsAndNeverAnswers) {
  HttpServer server;
  // The body would read ready if it ever arrived, so a false answer shows that the wait cut the
  // request short.
  HttpResponse silent = HttpResponse::json(services(R"({"name":"/a","workers":1})"));
  silent.headers_delay = std::chrono::hours(1);  // held until the client hangs up
  server.route("/api/v1/services", silent);
  const auto start = Clock::now();
  EXPECT_FALSE(wait_until_ready(server.base_url(), ReadyKind::Services, "/a", 300ms));
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 300ms);
  // The last request may take its 100 ms floor past the deadline.
  EXPECT_LT(elapsed, 300ms + 2s);
  // Shows that a request did reach the server, so the time went on a silent answer and not on a
  // refused connection.
  EXPECT_FALSE(server.requests().empty());
}

}  // namespace
}  // namespace korvane::runtime::console_ready
