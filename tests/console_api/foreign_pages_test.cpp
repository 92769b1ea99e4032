// A page of another site, or one whose name was rebound to this machine,
// neither reads nor acts through the API port: its requests and upgrades are
// refused before any handler runs, while programs that send no Origin and
// the console's own pages keep working by every name of the broker.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "console_api_fixture.hpp"
#include "ws_gateway/gateway_fixture.hpp"

namespace korvane::console::test {
namespace {

using ws_gateway::testing_gateway::parse;
using ws_gateway::testing_gateway::RawClient;
using ws_gateway::testing_gateway::Reply;

// An IPv4 address of this machine other than a loopback one; loopback when
// it has none.
std::string interface_address() {
  // When getifaddrs fails or no entry qualifies, this default is returned and
  // program_by_interface_address simply repeats the loopback case instead of failing.
  std::string found = "127.0.0.1";
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before the family is
    // read. The family test is also what makes the cast to sockaddr_in below valid.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
    // There is no early exit, so with several qualifying addresses the last one listed is
    // returned.
    if (std::string_view(text).rfind("127.", 0) != 0) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// The buffer starts zeroed and its last byte is withheld from gethostname, which need not
// terminate a name it had to cut. The result is therefore a proper string even then.
std::string machine_name() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// Appended by send to /ws requests alone. It ends in a line break so that further header lines can
// follow it directly.
constexpr std::string_view kUpgrade =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";

// One request and the answer it must get. An unset host or origin leaves the header line out
// altogether, which differs from sending an empty value.
struct PageCase {
  const char* name;
  std::string method;
  std::string path;
  std::optional<std::string> host;    // "{port}" stands for the API port
  std::optional<std::string> origin;  // likewise
  int status;
  // Left unset, the Access-Control-Allow-Origin header is not checked at all; it does not mean
  // that the header must be absent.
  std::optional<std::string> allow_origin = std::nullopt;
};

std::string with_port(std::string text, std::uint16_t port) {
  for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}")) {
    // 6 is the length of "{port}". The digits put in its place cannot form a new mark, so the loop
    // ends.
    text.replace(at, 6, std::to_string(port));
  }
  return text;
}

Reply send(std::uint16_t port, const PageCase& c) {
  // HTTP/1.1 requires a Host header, so a case without one goes out as HTTP/1.0.
  std::string request = c.method + " " + c.path + (c.host ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  if (c.host) request += "Host: " + with_port(*c.host, port) + "\r\n";
  if (c.origin) request += "Origin: " + with_port(*c.origin, port) + "\r\n";
  if (c.path == "/ws") request += kUpgrade;
  // An explicit zero length tells the server that no body follows, so it has nothing to wait for.
  if (c.method == "POST" || c.method == "DELETE") request += "Content-Length: 0\r\n";
  request += "Connection: close\r\n\r\n";
  RawClient client(port);
  EXPECT_TRUE(client.connected());
  client.send(request);
  // An accepted upgrade stays open, so waiting for a close would hang; /ws is read up to the blank
  // line that ends the head. The other requests asked for a close, which marks the end of their
  // body.
  return parse(c.path == "/ws" ? client.read_until("\r\n\r\n") : client.read_until_close());
}

// Starts one broker for the whole table and runs the cases against it in order. The viewer count
// read at the end therefore covers all of them together.
void expect_cases(const std::vector<PageCase>& cases, broker::parse_config::KorvaneConfig config) {
  auto broker = start_console_broker(std::move(config));
  const std::uint16_t port = api_port(broker);
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = send(port, c);
    EXPECT_EQ(reply.status, c.status) << reply.head << "\n" << reply.body;
    if (c.allow_origin) {
      EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), with_port(*c.allow_origin, port));
    }
  }
  // No refused page started a tank session.
  EXPECT_NE(http_get(port, "/api/v1/tank").body.find("\"viewers\":0"), std::string::npos);
}

// It has no port. The rebound cases append ":{port}" so that Origin and Host agree, as they would
// in a browser, and the refusal has to come from the host name.
const std::string kEvil = "http://evil.example";

// 421 answers a Host that is not the broker's, 403 a foreign Origin under a good Host. When both
// are foreign the expected status is 421, so the host decides first. The 404 of the heartbeat case
// is neither refusal, which shows that the request got past both checks.
TEST(ForeignPages, AtTheDefaultsOnlyTheBrokersOwnPagesAndProgramsWithoutOriginGetThrough) {
  const std::string name = machine_name();
  // Cuts at the first dot: "rover.lan" gives "rover", and the case then asks for "rover.local". A
  // name without a dot is kept whole, because find returns npos.
  const std::string bare = name.substr(0, name.find('.'));
  expect_cases(
      {
          {"program_by_address", "GET", "/api/v1/status", "127.0.0.1:{port}", std::nullopt, 200},
          {"program_by_localhost", "GET", "/api/v1/topology", "localhost:{port}", std::nullopt, 200},
          {"program_by_machine_name", "GET", "/api/v1/status", name + ":{port}", std::nullopt, 200},
          {"program_by_name_with_local", "GET", "/api/v1/status", bare + ".local", std::nullopt, 200},
          {"program_by_ipv6_loopback", "GET", "/api/v1/status", "[::1]:{port}", std::nullopt, 200},
          {"program_by_interface_address", "GET", "/api/v1/status", interface_address() + ":{port}", std::nullopt,
           200},
          {"address_of_another_machine", "GET", "/api/v1/status", "192.0.2.1:{port}", std::nullopt, 421},
          {"http10_without_host", "GET", "/api/v1/status", std::nullopt, std::nullopt, 200},
          {"program_upgrades", "GET", "/ws", "127.0.0.1:{port}", std::nullopt, 101},
          {"own_page", "GET", "/api/v1/status", "127.0.0.1:{port}", "http://127.0.0.1:{port}", 200,
           "http://127.0.0.1:{port}"},
          {"own_page_by_another_loopback_name", "POST", "/api/v1/tank/session/x/heartbeat", "127.0.0.1:{port}",
           "http://localhost:{port}", 404},
          {"own_page_by_machine_name", "GET", "/ws", name + ":{port}", "http://" + name + ":{port}", 101},
          {"rebound_name_reads", "GET", "/api/v1/status", "evil.example:{port}", std::nullopt, 421},
          {"rebound_name_reads_topology", "GET", "/api/v1/topology", "evil.example:{port}", kEvil + ":{port}", 421},
          {"rebound_name_upgrades", "GET", "/ws", "evil.example:{port}", kEvil + ":{port}", 421},
          {"name_that_merely_begins_with_the_machine_name", "GET", "/api/v1/status", name + ".evil.example:{port}",
           std::nullopt, 421},
          {"another_site_reads", "GET", "/api/v1/status", "127.0.0.1:{port}", kEvil, 403},
          {"another_site_starts_a_tank_session", "POST", "/api/v1/tank/session", "127.0.0.1:{port}", kEvil, 403},
          {"another_site_upgrades", "GET", "/ws", "127.0.0.1:{port}", kEvil, 403},
          {"another_site_asks_a_preflight", "OPTIONS", "/api/v1/tank/session", "127.0.0.1:{port}", kEvil, 403},
          {"own_host_on_another_port", "GET", "/ws", "127.0.0.1:{port}", "http://localhost:1", 403},
          {"null_origin", "POST", "/api/v1/tank/session", "127.0.0.1:{port}", "null", 403},
      },
      console_config());
}

TEST(ForeignPages, ConfiguredOriginsAreAllowedBesideTheBrokersOwnAndStarAllowsAny) {
  auto configured = console_config();
  // The entry works twice: as an allowed Origin, and through its host as a name accepted in Host.
  // The second holds with the API port appended, although the origin itself names no port.
  configured.gateway.cors_origins = {"http://allowed.example"};
  // The advertised name counts as the broker's own, so a page loaded under it may upgrade without
  // being listed in cors_origins.
  configured.advertise_host = "robot.example";
  expect_cases(
      {
          {"configured_page", "GET", "/api/v1/status", "127.0.0.1:{port}", "http://allowed.example", 200,
           "http://allowed.example"},
          {"by_the_configured_origins_host", "GET", "/api/v1/status", "allowed.example:{port}", std::nullopt, 200},
          {"by_the_advertise_host", "GET", "/ws", "robot.example:{port}", "http://robot.example:{port}", 101},
          {"own_page", "GET", "/ws", "127.0.0.1:{port}", "http://127.0.0.1:{port}", 101},
          {"another_site_starts_a_tank_session", "POST", "/api/v1/tank/session", "127.0.0.1:{port}", kEvil, 403},
          {"rebound_name", "GET", "/api/v1/status", "evil.example:{port}", kEvil + ":{port}", 421},
      },
      configured);

  auto any = console_config();
  // The star opens the Origin check alone, and the reply then carries "*" instead of echoing the
  // origin. A rebound Host still gets 421.
  any.gateway.cors_origins = {"*"};
  expect_cases(
      {
          {"any_site_reads", "GET", "/api/v1/status", "127.0.0.1:{port}", kEvil, 200, "*"},
          {"any_site_upgrades", "GET", "/ws", "127.0.0.1:{port}", kEvil, 101},
          {"still_no_rebound_name", "GET", "/api/v1/status", "evil.example:{port}", kEvil + ":{port}", 421},
      },
      any);
}

}  // namespace
}  // namespace korvane::console::test
