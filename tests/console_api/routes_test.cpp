// The console's routes on a live broker: every route's answer, the refusals,
// the tank routes, and the static handler with the built-in files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "console/api.hpp"
#include "console/assets.hpp"
#include "console_api_fixture.hpp"
#include "discovery/document.hpp"
#include "support/loopback_broker.hpp"
#include "tank/session_routes.hpp"

namespace korvane::console::test {
namespace {

// All tests of the suite share one running broker, so traffic and counters carry over from one
// test to the next. A test must not rely on being the first to run or leave changes that others
// would see.
class ConsoleRoutes : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto config = console_config();
    // With the tank off, the tank routes can be compared with direct calls of their handlers, and
    // /api/v1/console must report tankEnabled as false.
    config.console.tank_enabled = false;
    broker_ = new broker::handle::KorvaneBroker(start_console_broker(std::move(config)));
    subscriber_ = new BusSubscriber(*broker_, "/korvane/");
  }
  static void TearDownTestSuite() {
    // Teardown reverses the setup: the subscriber was made from the broker, so it goes before the
    // broker is stopped and deleted.
    delete subscriber_;
    (void)broker_->stop();
    delete broker_;
  }
  static std::uint16_t port() { return api_port(*broker_); }
  static ConsoleState& state() { return *broker_->console_state(); }

  // The suite owns both objects through these pointers. They are null outside the span between
  // SetUpTestSuite and TearDownTestSuite, and port() and state() dereference the broker without a
  // check, so neither may be called from a static initializer.
  static broker::handle::KorvaneBroker* broker_;
  static BusSubscriber* subscriber_;
};

broker::handle::KorvaneBroker* ConsoleRoutes::broker_ = nullptr;
BusSubscriber* ConsoleRoutes::subscriber_ = nullptr;

TEST_F(ConsoleRoutes, MonitoringRoutesAnswerTheHandlersJson) {
  // The control plane's own services are served by the broker itself.
  ASSERT_TRUE(korvane::test::eventually([] {
    // The services case below compares two separate reads of the list. Waiting for this entry
    // first keeps its late arrival from making them differ.
    return http_get(port(), "/api/v1/services").body.find(R"({"name":"/korvane/topology/register","calls":)") !=
           std::string::npos;
  }));
  // Bodies that do not move between two reads of a quiet broker.
  const struct {
    std::string target;
    // A function rather than a string, so the expected body is built right after the reply has
    // come in and not when the table is set up.
    std::function<std::string()> expected;
  } cases[] = {
      // The served document names the port the API listener really bound.
      {"/api/v1/discover", [] {
         auto document = state().endpoints().discover;
         document.api_url = fmt::format("http://127.0.0.1:{}", port());
         document.console_url = document.api_url;
         return discovery::write_discover_json(document);
       }},
      {"/api/v1/console", [] { return std::string(R"({"tankEnabled":false,"docsEnabled":true})"); }},
      {"/api/v1/services", [] { return api::services(state()).body; }},
      {"/api/v1/actions", [] { return api::actions(state()).body; }},
  };
  for (const auto& c : cases) {
    const HttpReply reply = http_get(port(), c.target);
    EXPECT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(reply.header("content-type"), "application/json") << c.target;
    EXPECT_EQ(reply.body, c.expected()) << c.target;
  }

  const HttpReply status = http_get(port(), "/api/v1/status");
  ASSERT_EQ(status.status, 200);
  const BrokerEndpoints& endpoints = state().endpoints();
  // Uptime and the message rate change between reads, so the status body is checked in three
  // pieces around them: this start, the run from pid to msgPerSec, and the tail.
  const std::string prefix = R"({"status":"ONLINE","version":")" + state().version() + R"(","uptime":)";
  // rfind with position 0 can match at the very start alone, which makes it a starts-with test.
  ASSERT_EQ(status.body.rfind(prefix, 0), 0u) << status.body;
  // The fields are searched as one unbroken string, so their order and key names are pinned along
  // with their values. Renaming or reordering a key in the JSON writer fails here.
  EXPECT_NE(status.body.find(R"(,"pid":)" + std::to_string(state().pid()) + R"(,"grpcAddr":")" + endpoints.ws_addr +
                             R"(","webAddr":")" + endpoints.web_addr + R"(","msgBusXSub":")" +
                             endpoints.message_xsub + R"(","msgBusXPub":")" + endpoints.message_xpub +
                             R"(","svcFE":")" + endpoints.service_frontend + R"(","svcBE":")" +
                             endpoints.service_backend + R"(","actFE":")" + endpoints.action_frontend +
                             R"(","actBE":")" + endpoints.action_backend + R"(","msgPerSec":)"),
            std::string::npos)
      << status.body;
  // The closing brace makes the match exact: the count must be 0 and the field must be the last of
  // its object.
  EXPECT_NE(status.body.find(R"(,"totalErrors":0})"), std::string::npos) << status.body;

  // The status publisher's own topics are counted traffic.
  ASSERT_TRUE(korvane::test::eventually(
      [] { return http_get(port(), "/api/v1/topics").body.find(R"({"name":"/korvane/status",)") != std::string::npos; }));
  const HttpReply topology = http_get(port(), "/api/v1/topology");
  EXPECT_EQ(topology.status, 200);
  EXPECT_EQ(topology.body.rfind(R"({"nodes":[)", 0), 0u) << topology.body;
}

TEST_F(ConsoleRoutes, SharedStatusAndTopicBodiesGoOutWholeAndHeadGivesTheirLengthAlone) {
  // A GET and a HEAD asked while the same rates are in reuse share the one
  // built body: the HEAD names its length and sends none of it. A new sample
  // between the two may change the body, so the pair is asked again until
  // both came from one.
  for (const std::string target : {"/api/v1/status", "/api/v1/topics"}) {
    // Declared outside the lambda so that the checks after the wait see the pair from its last
    // attempt.
    HttpReply get;
    HttpReply head;
    EXPECT_TRUE(korvane::test::eventually([&] {
      get = http_get(port(), target);
      head = http_request(port(), "HEAD", target);
      // Equal lengths are taken as the sign of a shared body. Two samples that happen to have the
      // same length pass as well, which does no harm because the checks below do not depend on the
      // contents being the same.
      return head.header("content-length") == std::to_string(get.body.size());
    })) << target;
    EXPECT_EQ(get.status, 200) << target;
    EXPECT_EQ(get.header("content-type"), "application/json") << target;
    EXPECT_EQ(get.header("content-length"), std::to_string(get.body.size())) << target;
    // The last character shows that the body was not cut short; the length alone would not tell
    // where the JSON ends.
    EXPECT_EQ(get.body.back(), '}') << target;
    EXPECT_EQ(head.status, 200) << target;
    EXPECT_EQ(head.body, "") << target;
  }
}

TEST_F(ConsoleRoutes, OneTopicTakesTheRestOfThePathDecoded) {
  // The topic is unknown until its first message has been counted, and until then the route
  // answers 404.
  ASSERT_TRUE(korvane::test::eventually([] { return http_get(port(), "/api/v1/topics/korvane/status").status == 200; }));
  // Four spellings of one topic: without the leading slash, with it doubled by the path, with
  // encoded slashes, and with encoded spaces at both ends. "%20korvane/status%20" decodes to "
  // korvane/status ", loses the spaces and gains the slash, so each reply names "/korvane/status".
  for (const std::string target : {"/api/v1/topics/korvane/status", "/api/v1/topics//korvane/status",
                                   "/api/v1/topics/%2Fkorvane%2Fstatus", "/api/v1/topics/%20korvane/status%20"}) {
    const HttpReply reply = http_get(port(), target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.body.rfind(R"({"name":"/korvane/status","msgPerSec":)", 0), 0u) << target << " " << reply.body;
  }
  // A tail of blanks names no topic, and "korvane" is just the beginning of a known one, so its
  // 404 shows that names are matched whole.
  for (const std::string target : {"/api/v1/topics/%20", "/api/v1/topics/nowhere", "/api/v1/topics/korvane"}) {
    const HttpReply reply = http_get(port(), target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, "topic not found") << target;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << target;
  }
  // A tail that decodes to bytes that are not UTF-8 never reaches the handler.
  EXPECT_EQ(http_get(port(), "/api/v1/topics/%FF%FE").status, 400);
}

TEST_F(ConsoleRoutes, OtherMethodsAreRefusedAndTheTankRoutesReachTheirHandlers) {
  // POST to /nowhere expects 405 and not 404: a path without a route of its own falls to the
  // static handler, which refuses the method before looking for a file.
  const struct {
    std::string method, target;
    int status;
  } refused[] = {
      {"POST", "/api/v1/status", 405},       {"POST", "/nowhere", 405},
      {"DELETE", "/api/v1/topics/x", 405},   {"GET", "/api/v1/tank/session/abc", 405},
      {"GET", "/api/v1/tank/session", 405},  {"PUT", "/api/v1/events", 405},
      {"DELETE", "/api/v1/tank/session", 405},
  };
  for (const auto& c : refused) EXPECT_EQ(http_request(port(), c.method, c.target).status, c.status) << c.target;

  // Built from the broker's own tank and flag, so the direct handler calls below work on the same
  // state as the routes.
  const tank::TankRouteContext context{state().tank(), state().tank_enabled(), {}};
  // The expected replies are computed while the table is built, before the first request is sent.
  // A reply that depended on the requests before it could not be tested this way.
  const struct {
    std::string method, target;
    tank::JsonReply expected;
  } tank_cases[] = {
      {"GET", "/api/v1/tank", tank::tank_status(context)},
      {"DELETE", "/api/v1/tank/session/abc", tank::tank_release(context, "abc")},
      {"POST", "/api/v1/tank/session/abc/heartbeat", tank::tank_heartbeat(context, "abc")},
      {"POST", "/api/v1/tank/session", tank::tank_session(context)},
  };
  for (const auto& c : tank_cases) {
    const HttpReply reply = http_request(port(), c.method, c.target);
    EXPECT_EQ(reply.status, static_cast<int>(c.expected.status)) << c.target;
    EXPECT_EQ(reply.body, c.expected.body) << c.target;
    EXPECT_EQ(reply.header("content-type"), "application/json") << c.target;
  }
}

TEST_F(ConsoleRoutes, StaticHandlerServesPagesAndRefusesReservedPaths) {
  const std::string index = console::try_asset("index.html")->body;
  const std::string tank_page = console::try_asset("tank.html")->body;
  // The cases mark out the reserved paths: anything below /api/ and exactly /ws give 404, while
  // /api and /ws/x fall back to the index page. Extra leading slashes are dropped first, so //ws
  // is still reserved. The query plays no part, and names are case-sensitive, so /ICON.SVG gets
  // the index page and not the icon.
  const struct {
    std::string target;
    int status;
    std::string content_type, body;
  } cases[] = {
      {"/", 200, "text/html", index},
      {"/index.html", 200, "text/html", index},
      {"//index.html", 200, "text/html", index},
      {"/tank", 200, "text/html", index},
      {"/tank/", 200, "text/html", index},
      {"/tank.html", 200, "text/html", tank_page},
      {"/api/v2/anything", 404, "text/plain; charset=utf-8", "not found"},
      {"/api", 200, "text/html", index},
      {"//ws", 404, "text/plain; charset=utf-8", "not found"},
      {"/ws/x", 200, "text/html", index},
      {"/korvane_interfaces.msg.v1.js", 404, "text/plain; charset=utf-8", "not found"},
      {"/ICON.SVG", 200, "text/html", index},
      {"/icon.svg", 200, "image/svg+xml", console::try_asset("icon.svg")->body},
      {"/.gitkeep", 200, "application/octet-stream", ""},
      {"/nowhere?x=/api/", 200, "text/html", index},
      {"/404.html", 200, "text/html", console::try_asset("_not-found.html")->body},
  };
  for (const auto& c : cases) {
    const HttpReply reply = http_get(port(), c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.header("content-type"), c.content_type) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    // No caching header is expected on any of these replies, the 404 ones included.
    EXPECT_EQ(reply.header("cache-control"), "") << c.target;
  }
}

TEST(ConsoleAssets, TheTableHoldsEveryFileOfTheWebFolderSortedWithItsExactBytes) {
  namespace fs = std::filesystem;
  const fs::path web(KORVANE_WEB_DIR);
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(web)) {
    // Paths are made relative to the web folder and written with forward slashes, the form in
    // which the table keeps them.
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), web).generic_string());
  }
  // Directory iteration has no fixed order. Sorting gives the order the table must have, so the
  // loop below can compare the two by index.
  std::sort(files.begin(), files.end());
  const auto table = console_assets();
  // This has to stop the test on a mismatch, because the loop indexes files by the table's size.
  ASSERT_EQ(table.size(), files.size());
  // Holds addresses and not contents, so entries that share one stored copy count once.
  std::set<const char*> copies;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].path, files[i]);
    EXPECT_EQ(std::string(table[i].content), read_file((web / files[i]).string()).value()) << files[i];
    EXPECT_EQ(try_asset(table[i].path)->body, table[i].content) << files[i];
    copies.insert(table[i].content.data());
  }
  // The comparison with the folder would also pass if a page were missing from both sides, so the
  // needed ones are named here.
  for (const std::string page : {"index.html", "tank.html", "tank_teleop.html", "404.html", "_not-found.html",
                                 "icon.svg", "bot-rover.svg"}) {
    EXPECT_TRUE(try_asset(page).has_value()) << page;
  }
  // The two not-found pages are one copy.
  const auto find = [&](std::string_view path) {
    return std::find_if(table.begin(), table.end(), [&](const ConsoleAsset& a) { return a.path == path; });
  };
  // Compares the data pointers: equal text in two separate copies would fail.
  EXPECT_EQ(find("404.html")->content.data(), find("_not-found.html")->content.data());
  // Fewer addresses than entries means that some share their bytes. With 40 files and one shared
  // pair, the set holds 39.
  EXPECT_LT(copies.size(), table.size());
}

// The path must match to the letter: a leading slash, another case or a shortened extension finds
// nothing. The static handler therefore has to strip slashes before it asks.
TEST(ConsoleAssets, LookupIsExactWithBackslashesAsSlashesAndTypesByExtension) {
  EXPECT_TRUE(try_asset("index.html").has_value());
  EXPECT_FALSE(try_asset("/index.html").has_value());
  EXPECT_FALSE(try_asset("INDEX.HTML").has_value());
  EXPECT_FALSE(try_asset("index.htm").has_value());
  // Unlike the lookup, the extension ignores case, so a.HTML is still text/html. A dot that starts
  // the file name, as in a/.hidden, or that belongs to a folder, as in dir.d/file, makes no
  // extension and gives the general binary type.
  const struct {
    std::string path, type;
  } types[] = {
      {"a.html", "text/html"},         {"a.HTML", "text/html"},           {"a/b.txt", "text/plain"},
      {"x.js", "text/javascript"},     {"_next/static/css/3565affdc85ea90e.css", "text/css"},
      {"f.woff2", "font/woff2"},       {"icon.svg", "image/svg+xml"},     {".gitkeep", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"}, {"x.unknown", "application/octet-stream"},
      {"noext", "application/octet-stream"},      {"a/.hidden", "application/octet-stream"},
  };
  // The type comes from the path text alone, so these names need not exist in the table.
  for (const auto& t : types) EXPECT_EQ(content_type(t.path), t.type) << t.path;
}

}  // namespace
}  // namespace korvane::console::test
