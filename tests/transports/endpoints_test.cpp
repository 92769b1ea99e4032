/*
 * Checks how bus addresses are put together for tcp, ipc and inproc, and how real ZeroMQ sockets
 * are bound to them. The first tests compare plain strings. The binding tests then pass
 * BindAllOpts to bind_all and compare the result with the same string helpers, so they rely on
 * those being right. Binding creates directories under /tmp/korvane, so the successful case uses a
 * fresh id and removes its directory at the end.
 */
#include "transports/endpoints.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <zmq.hpp>

#include "common/uuid.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::transports {
namespace {

struct PickCase {
  const char* name;
  std::string host;
  std::uint16_t port;
  std::string_view bus;
  std::string transport;
  // Holds either the endpoint or the error text, so one comparison covers rows that succeed and
  // rows that fail.
  std::expected<std::string, std::string> expected;
};

TEST(Endpoints, PickEndpointTable) {
  const PickCase cases[] = {
      {"tcp", "localhost", 15560, kMessageXsub, "tcp", "tcp://localhost:15560"},
      {"tcp_host_as_given", " ::1", 1, kMessageXsub, "tcp", "tcp:// ::1:1"},
      {"ipc_ignores_host", "example", 9, kServiceFrontend, "ipc", "ipc:///tmp/korvane/service_bus_frontend.ipc"},
      {"inproc_keeps_slash", "x", 0, kActionBackend, "inproc", "inproc://korvane/action_bus/backend"},
      {"upper_case", "h", 1, kMessageXsub, "TCP", std::unexpected(std::string("unknown transport: \"TCP\""))},
      {"trailing_space", "h", 1, kMessageXsub, "tcp ", std::unexpected(std::string("unknown transport: \"tcp \""))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_endpoint(c.host, c.port, c.bus, c.transport), c.expected) << c.name;
  }
}

// The same bus reads message_bus/xsub in an inproc name but message_bus_xsub in a file name, where
// a slash would mean another directory.
TEST(Endpoints, DirectoryAndPrefixAreTrimmed) {
  const std::string bare = ipc_endpoint_in("/tmp/korvane/b7", kMessageXsub);
  EXPECT_EQ(bare, "ipc:///tmp/korvane/b7/message_bus_xsub.ipc");
  EXPECT_EQ(ipc_endpoint_in("  /tmp/korvane/b7//  ", kMessageXsub), bare);
  // Trimming leaves an empty directory, and the separating slash then places the file at the root.
  EXPECT_EQ(ipc_endpoint_in("///", kMessageXsub), "ipc:///message_bus_xsub.ipc");

  const std::string plain = inproc_endpoint_with_prefix("korvane", kMessageXsub);
  EXPECT_EQ(plain, "inproc://korvane/message_bus/xsub");
  EXPECT_EQ(inproc_endpoint_with_prefix(" inproc://korvane/ ", kMessageXsub), plain);
  EXPECT_EQ(inproc_endpoint_with_prefix("", kMessageXsub), "inproc:///message_bus/xsub");
}

TEST(Endpoints, ForBrokerSeparatesIpcAndSharesInproc) {
  const BindAllOpts a = BindAllOpts::for_broker("a");
  const BindAllOpts b = BindAllOpts::for_broker("b");
  EXPECT_EQ(a.ipc_dir, "/tmp/korvane/a");
  EXPECT_NE(a.ipc_dir, b.ipc_dir);
  // ZeroMQ looks up inproc names within one context, so brokers with contexts of their own can
  // share a prefix. Socket files are visible to the whole machine and need separate directories.
  EXPECT_EQ(a.inproc_prefix, b.inproc_prefix);
  EXPECT_EQ(BindAllOpts{}, (BindAllOpts{"/tmp/korvane", "korvane"}));
}

std::uint16_t port_of(const std::string& endpoint) {
  return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

TEST(Endpoints, BindAllResolvesPortAndServesEveryTransport) {
  zmq::context_t ctx;
  zmq::socket_t server(ctx, zmq::socket_type::pull);
  server.set(zmq::sockopt::linger, 0);
  const std::string id = common::uuid_v4_hyphenated();
  const BindAllOpts opts = BindAllOpts::for_broker(id);
  // Port 0 lets the system choose a free port, and bound->tcp must then name the port it chose.
  auto bound = bind_all(server, "tcp://127.0.0.1:0", kMessageXsub, opts);
  ASSERT_TRUE(bound.has_value()) << bound.error().chain();
  EXPECT_NE(port_of(bound->tcp), 0);
  ASSERT_EQ(bound->endpoints.size(), 3u);
  EXPECT_EQ(bound->endpoints[0], bound->tcp);
  EXPECT_EQ(bound->endpoints[1], inproc_endpoint_with_prefix(opts.inproc_prefix, kMessageXsub));
  EXPECT_EQ(bound->endpoints[2], ipc_endpoint_in(opts.ipc_dir, kMessageXsub));

  struct stat st {};
  ASSERT_EQ(::stat(opts.ipc_dir.c_str(), &st), 0);
  // The mask drops the file type but keeps the special bits, so the mode must be exactly 0700,
  // open to the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(std::string(kDefaultIpcDir).c_str(), &st), 0);
  // The parent directory is shared between brokers. With the sticky bit, users who can write to it
  // still cannot remove or rename each other's directories.
  EXPECT_TRUE(st.st_mode & S_ISVTX);

  // Makes a message that never arrives fail the test after 10 s instead of blocking it.
  server.set(zmq::sockopt::rcvtimeo, 10000);
  for (const std::string& endpoint : bound->endpoints) {
    // Uses the server's context, without which the inproc endpoint could not be reached.
    zmq::socket_t client(ctx, zmq::socket_type::push);
    client.set(zmq::sockopt::linger, 0);
    client.connect(endpoint);
    // The payload is the endpoint itself, so the text received proves which connection delivered
    // it.
    client.send(zmq::buffer(endpoint), zmq::send_flags::none);
    zmq::message_t got;
    ASSERT_TRUE(server.recv(got)) << endpoint;
    EXPECT_EQ(got.to_string(), endpoint);
  }
  server.close();
  std::filesystem::remove_all(opts.ipc_dir);
}

TEST(Endpoints, BindAllRefusesBrokerIdsThatAreNotOneDirectory) {
  zmq::context_t ctx;
  zmq::socket_t server(ctx, zmq::socket_type::pull);
  server.set(zmq::sockopt::linger, 0);
  // The length is given for the last id because a string built from the bare literal would end at
  // the zero byte and become "a", a valid name.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "../etc", "a/b", std::string("a\0b", 3)}) {
    auto bound = bind_all(server, "tcp://127.0.0.1:0", kMessageXsub, BindAllOpts::for_broker(id));
    ASSERT_FALSE(bound.has_value()) << id;
    EXPECT_TRUE(bound.error().message().starts_with("create ipc directory /tmp/korvane/")) << id;
    EXPECT_NE(bound.error().chain().find("is not a valid directory name"), std::string::npos) << id;
  }
  // Nothing was bound: the refusal comes before the TCP bind.
  EXPECT_FALSE(last_endpoint(server).value_or("").starts_with("tcp://"));
}

TEST(Endpoints, BindFailuresNameTheEndpoint) {
  zmq::context_t ctx;
  zmq::socket_t first(ctx, zmq::socket_type::pull);
  first.set(zmq::sockopt::linger, 0);
  auto taken = bind_tcp(first, "tcp://127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  zmq::socket_t second(ctx, zmq::socket_type::pull);
  second.set(zmq::sockopt::linger, 0);
  // taken holds the resolved port, so the second socket asks for one that is certainly in use.
  auto clash = bind_tcp(second, *taken);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().message(), "bind " + *taken);

  // A regular file stands where a parent directory is needed, so creating the directory fails
  // whatever rights the user running the test has.
  std::string file = testing::TempDir() + "korvane-not-a-dir-" + common::uuid_v4_simple();
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  auto blocked = bind_all(second, "tcp://127.0.0.1:0", kMessageXsub, BindAllOpts{file + "/sub", "k"});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "create ipc directory " + file + "/sub");
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace korvane::transports
