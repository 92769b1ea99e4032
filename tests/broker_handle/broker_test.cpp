/*
 * Runs whole brokers inside the test process on ports the kernel picks, and checks their start,
 * the document they serve, traffic over the three buses, and what stop leaves behind. Because
 * binds use port 0, tests read the real addresses back from the running broker instead of assuming
 * them. Both the fixture and the plain tests start brokers through the same helper, which also
 * captures the banner. The fixture stops its broker and removes the IPC directory afterwards;
 * plain tests must do both themselves. Subscriptions, worker registration and the release of
 * listeners take effect asynchronously, so the checks that depend on them retry until a deadline.
 */
#include "broker/handle/broker.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "action_bus/client.hpp"
#include "broker/parse_config/cli.hpp"
#include "common/uuid.hpp"
#include "discovery/http.hpp"
#include "message_bus/publisher.hpp"
#include "message_bus/subscriber.hpp"
#include "support/log_capture.hpp"
#include "support/raw_peer.hpp"
#include "service_bus/client.hpp"
#include "service_bus/worker_thread.hpp"
#include "transports/endpoints.hpp"

namespace korvane::broker::handle {
namespace {

using namespace std::chrono_literals;
using parse_config::KorvaneConfig;
using test_support::RawPeer;

// The default argument is evaluated at each call, so every broker started without an explicit id
// gets a fresh one and with it an IPC directory of its own. Pass an id to make two brokers share a
// directory or to know the path before the start. Only the message bus receives the id here.
KorvaneConfig test_config(const std::string& broker_id = common::uuid_v4_hyphenated()) {
  KorvaneConfig config;
  config.console.console_enabled = false;
  config.gateway.api_listen = *parse_config::SocketAddress::parse("127.0.0.1:0");
  config.advertise_host = "127.0.0.1";
  config.message.broker_id = broker_id;
  config.message.xsub_bind = config.message.xpub_bind = "tcp://127.0.0.1:0";
  config.service.frontend_bind = config.service.backend_bind = "tcp://127.0.0.1:0";
  config.action.frontend_bind = config.action.backend_bind = "tcp://127.0.0.1:0";
  return config;
}

// Starts a broker and captures the banner it prints.
struct StartedBroker {
  // Holds the error when the start failed, so test it before dereferencing.
  errors::Result<KorvaneBroker> broker;
  std::string printed;
};

StartedBroker start(std::shared_ptr<zmq::context_t> context, KorvaneConfig config) {
  // The capture covers the stdout of the whole process and cannot be nested, so each start must
  // end its capture before the next begins. It is collected after a failed start too, which lets
  // tests require that nothing was printed.
  testing::internal::CaptureStdout();
  auto broker = KorvaneBroker::start_with_context(std::move(context), std::move(config));
  return {std::move(broker), testing::internal::GetCapturedStdout()};
}

// A loopback port bound without listening for as long as this lives: every
// connection to it is refused, and neither a broker of a test beside this
// one nor a connection's own source port can take it, as they could take a
// port that was free a moment before.
class UnreachablePort {
 public:
  UnreachablePort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Zeroed, so sin_port is 0 and the bind below takes a port of the kernel's choice; getsockname
    // then tells which one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket API keeps ports in network byte order.
    port_ = ntohs(addr.sin_port);
  }
  ~UnreachablePort() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  UnreachablePort(const UnreachablePort&) = delete;
  UnreachablePort& operator=(const UnreachablePort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The temporary closes its socket before the function returns, so the port is merely free at that
// moment. Where it has to stay taken, keep an UnreachablePort alive instead.
std::uint16_t free_port() { return UnreachablePort().port(); }

// True once `endpoint` can be bound again, i.e. no thread still holds it.
// ZeroMQ releases a closed listener asynchronously, hence the retries.
bool bindable(const std::string& endpoint) {
  // Declared before the socket so that it is destroyed after it: terminating a context blocks
  // while one of its sockets is still open.
  zmq::context_t ctx;
  zmq::socket_t socket(ctx, zmq::socket_type::pub);
  socket.set(zmq::sockopt::linger, 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The C call reports failure by its return value, where the C++ wrapper would throw, so a port
  // still held simply leads to another try. Every bind error is retried, and a lasting one ends in
  // false after ten seconds.
  while (zmq_bind(socket.handle(), endpoint.c_str()) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Publishes until the subscriber sees the message: a subscription takes a
// moment to reach the proxy.
bool exchange(korvane::message_bus::Publisher& pub, korvane::message_bus::Subscriber& sub, const std::string& topic) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Publishing has to be repeated inside the loop, since a message sent before the subscription
    // arrives is dropped, not kept for later. A failed publish gives up at once, while an empty
    // receive only costs its 100 ms and starts another round.
    if (!pub.publish(topic, "payload")) return false;
    auto got = sub.receive(100ms);
    if (got && got->topic == topic && got->payload == "payload") return true;
  }
  return false;
}

// Owns one broker and the ZeroMQ context it shares with the clients of the test. A test may stop
// the broker or move it away itself; the teardown acts only on a handle that still reports
// running.
class BrokerEndToEnd : public testing::Test {
 protected:
  void TearDown() override {
    if (broker_ && broker_->running()) {
      EXPECT_TRUE(broker_->stop().has_value());
    }
    // Done after the stop, from the path saved at the start, so it also works when the handle has
    // been moved from.
    if (!ipc_dir_.empty()) std::filesystem::remove_all(ipc_dir_);
  }

  // Returns void because the ASSERT macros can only be used in such functions.
  void start_broker(KorvaneConfig config) {
    auto started = start(context_, std::move(config));
    ASSERT_TRUE(started.broker.has_value()) << started.broker.error().chain();
    broker_.emplace(std::move(*started.broker));
    printed_ = started.printed;
    if (broker_->document().ipc_dir) ipc_dir_ = *broker_->document().ipc_dir;
  }

  // An inproc endpoint is visible only within the context that bound it, so clients must be built
  // on this same one to reach the broker that way.
  std::shared_ptr<zmq::context_t> context_ = std::make_shared<zmq::context_t>();
  std::optional<KorvaneBroker> broker_;
  std::string printed_;
  std::string ipc_dir_;
};

TEST_F(BrokerEndToEnd, ServesItsDocumentAndPrintsTheBannerBuiltFromIt) {
  start_broker(test_config("b7-" + common::uuid_v4_simple()));
  const discovery::DiscoverResponse& doc = broker_->document();
  const std::string api = "http://127.0.0.1:" + std::to_string(broker_->api_address().port());
  EXPECT_EQ(doc.api_url, api);
  EXPECT_EQ(doc.ipc_dir, "/tmp/korvane/" + doc.broker_id);
  EXPECT_EQ(doc.inproc_prefix, "korvane");
  EXPECT_FALSE(doc.console_url.has_value());
  EXPECT_EQ(doc.message_xsub, broker_->message_xsub());

  auto served = discovery::http::fetch_discover(api, 5s);
  ASSERT_TRUE(served.has_value()) << served.error().to_string();
  EXPECT_EQ(*served, doc);

  EXPECT_EQ(printed_, ready_banner(doc));
  EXPECT_TRUE(printed_.starts_with("korvane 2.3.0 ready  id=" + doc.broker_id + "\n\n  ws              " + api +
                                   "/ws\n"));
  EXPECT_EQ(printed_.find("web console"), std::string::npos);
}

// One combination of listener, console and advertise host, with the host that other nodes should
// be told.
struct AdvertisedApiRow {
  const char* name;
  bool console;
  const char* listen;
  const char* advertise_host;  // nullptr: none given, the broker guesses one
  const char* served_host;     // host of the served apiUrl
};

// Nodes elsewhere follow the served document: it names the advertise host,
// with the port really bound, for a wildcard listener and, with the console
// on, for a named one when the advertise host was given; a guessed host need
// not reach a named listener. The banner keeps the form a local client
// connects to.
TEST(BrokerStart, ServedDocumentCarriesTheAdvertiseHostAndTheBoundPort) {
  for (const AdvertisedApiRow& row : std::initializer_list<AdvertisedApiRow>{
           {"wildcard listener, console off", false, "0.0.0.0:0", "192.168.1.20", "192.168.1.20"},
           {"wildcard listener, console on", true, "0.0.0.0:0", "192.168.1.20", "192.168.1.20"},
           {"named listener, console on", true, "127.0.0.1:0", "192.168.1.20", "192.168.1.20"},
           {"named listener, console on, advertise host guessed", true, "127.0.0.1:0", nullptr, "127.0.0.1"},
           {"named listener, console off", false, "127.0.0.1:0", "192.168.1.20", "127.0.0.1"},
       }) {
    SCOPED_TRACE(row.name);
    KorvaneConfig config = test_config();
    config.console.console_enabled = row.console;
    config.gateway.api_listen = *parse_config::SocketAddress::parse(row.listen);
    // Overrides the host set by test_config; an empty optional makes the broker guess.
    config.advertise_host = row.advertise_host ? std::optional<std::string>(row.advertise_host) : std::nullopt;
    auto started = start(std::make_shared<zmq::context_t>(), config);
    ASSERT_TRUE(started.broker.has_value()) << started.broker.error().chain();
    KorvaneBroker& broker = *started.broker;
    const std::uint16_t port = broker.api_address().port();
    // The listener was asked for port 0, so a zero here would mean that the request was reported
    // instead of the bound port.
    ASSERT_NE(port, 0);
    const std::string advertised = fmt::format("http://{}:{}", row.served_host, port);

    auto served = discovery::http::fetch_discover(fmt::format("http://127.0.0.1:{}", port), 5s);
    ASSERT_TRUE(served.has_value()) << served.error().to_string();
    EXPECT_EQ(served->api_url, advertised);
    EXPECT_EQ(served->console_url, row.console ? std::optional(advertised) : std::nullopt);
    if (row.console) {
      EXPECT_EQ(broker.console_state()->endpoints().discover.api_url, advertised);
    }

    const std::string local = fmt::format("http://127.0.0.1:{}", port);
    EXPECT_EQ(broker.document().api_url, local);
    EXPECT_NE(started.printed.find("  ws              " + local + "/ws\n"), std::string::npos) << started.printed;
    const auto ipc_dir = broker.document().ipc_dir;
    EXPECT_TRUE(broker.stop().has_value());
    if (ipc_dir) std::filesystem::remove_all(*ipc_dir);
  }
}

// A single service worker, connected over TCP, answers clients arriving by tcp, ipc and inproc,
// which shows that the three transports lead to the same broker. The action worker and its client
// both use the transport of the round.
TEST_F(BrokerEndToEnd, ClientsOfAllThreeBusesMeetThroughEveryAdvertisedTransport) {
  start_broker(test_config());
  const discovery::DiscoverResponse& doc = broker_->document();
  korvane::service_bus::WorkerThread worker = korvane::service_bus::WorkerThread::spawn_service(
      "/echo", doc.service_backend, [](std::string_view request) { return "echo:" + std::string(request); });

  for (const std::string transport : {"tcp", "ipc", "inproc"}) {
    // Only the tcp round uses the address passed in; the other two build the endpoint from the
    // directory or prefix in the document plus the bus name. For ipc, the message XSUB becomes
    // message_bus_xsub.ipc in the broker's directory.
    const auto endpoint = [&](const std::string& tcp, std::string_view bus) {
      if (transport == "ipc") return transports::ipc_endpoint_in(*doc.ipc_dir, bus);
      if (transport == "inproc") return transports::inproc_endpoint_with_prefix(*doc.inproc_prefix, bus);
      return tcp;
    };
    auto pub = korvane::message_bus::Publisher::with_zmq_hwm(context_, endpoint(doc.message_xsub, transports::kMessageXsub), 8,
                                                    8);
    auto sub = korvane::message_bus::Subscriber::with_context_hwm(context_, endpoint(doc.message_xpub, transports::kMessageXpub),
                                                         8, 8);
    ASSERT_TRUE(pub && sub) << transport;
    ASSERT_TRUE(sub->subscribe("/t").has_value());
    EXPECT_TRUE(exchange(*pub, *sub, "/t/" + transport)) << transport;

    auto client = korvane::service_bus::ServiceClient::with_context_hwm(
        context_, endpoint(doc.service_frontend, transports::kServiceFrontend), 4, 4);
    ASSERT_TRUE(client.has_value()) << transport;
    // A starting value to give the variable a type and state; the first pass of the loop
    // overwrites it.
    std::expected<std::string, errors::BusError> reply = std::unexpected(errors::BusError::closed());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {  // until the worker's READY has reached the broker
      // Only NoWorker is worth another call, as it means the registration is still on its way. Any
      // other error leaves the loop and fails the assertion below.
      reply = client->call("/echo", transport, std::nullopt, 5s);
    } while (!reply && reply.error().kind() == errors::BusErrorKind::NoWorker &&
             std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(reply.has_value()) << transport << ": " << reply.error().to_string();
    EXPECT_EQ(*reply, "echo:" + transport);

    RawPeer action_worker(zmq::socket_type::dealer, context_);
    action_worker.connect(endpoint(doc.action_backend, transports::kActionBackend));
    // The name includes the transport, so each round registers an action of its own.
    action_worker.send({"READY", "/nav/" + transport});
    auto action_client = korvane::action_bus::ActionClient::with_context_hwm(
        context_, endpoint(doc.action_frontend, transports::kActionFrontend), 8, 8);
    ASSERT_TRUE(action_client.has_value()) << transport;
    std::optional<test_support::RawFrames> goal;
    // A goal submitted before the registration is lost to this worker, so each attempt submits a
    // new one. With 200 ms for the worker and 200 ms to take one answer off the client, 50
    // attempts last about 20 seconds at most.
    for (int attempt = 0; attempt < 50 && !goal; ++attempt) {  // until READY has arrived
      ASSERT_TRUE((*action_client)->submit_goal("/nav/" + transport, "go").has_value());
      goal = action_worker.recv(200ms);
      if (!goal) (void)(*action_client)->recv_message(200ms);
    }
    ASSERT_TRUE(goal.has_value()) << transport;
    ASSERT_EQ(goal->size(), 5u);
    // The first three frames of the goal are sent back unchanged in front of the result; the third
    // is the goal id, which the client must see again below.
    action_worker.send({(*goal)[0], (*goal)[1], (*goal)[2], "RESULT", "arrived"});
    // Other messages may come first, for instance answers to earlier attempts, so the loop skips
    // them until the body is "arrived". A receive that times out ends it as well.
    auto result = (*action_client)->recv_message(5s);
    while (result && result->body != "arrived") result = (*action_client)->recv_message(5s);
    ASSERT_TRUE(result.has_value()) << transport;
    EXPECT_EQ(result->goal_id, (*goal)[2]);
  }
  std::move(worker).stop();
}

TEST_F(BrokerEndToEnd, TcpOnlyDocumentAndBannerNameNoAliases) {
  KorvaneConfig config = test_config();
  // The aliases are switched per bus, so all three flags must be off for the document to name
  // neither an IPC directory nor an inproc prefix.
  config.message.bind_aliases = config.service.bind_all = config.action.bind_all = false;
  start_broker(config);
  EXPECT_FALSE(broker_->document().ipc_dir.has_value());
  EXPECT_FALSE(broker_->document().inproc_prefix.has_value());
  // The newline directly after the TCP address proves that no alias follows. Publishers connect to
  // the XSUB side, hence that address on the "message pub" line.
  EXPECT_NE(printed_.find("  message pub     " + broker_->document().message_xsub + "\n"), std::string::npos);
  EXPECT_EQ(printed_.find("ipc://"), std::string::npos);
}

// A directory that does not exist gives an empty set, just like an empty one, because the error
// code overload does not throw on opening. Tests that care about the difference check for
// existence separately.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.insert(entry.path().filename());
  return names;
}

// What happens to the directory before, during and at the end of one broker's life.
struct IpcCleanupRow {
  const char* name;
  bool directory_made_before;  // by someone else, before the start
  bool foreign_file;           // put into the directory while the broker runs
  bool dropped;                // released without stop
};

// A stopped broker takes away the socket files its buses bound and the
// directory it made, and nothing it did not make.
TEST(BrokerStop, RemovesTheIpcFilesAndTheDirectoryItMadeAndNothingElse) {
  const IpcCleanupRow rows[] = {
      {"own directory, stopped", false, false, false},
      {"own directory, dropped", false, false, true},
      {"own directory holding a foreign file", false, true, false},
      {"directory made before the start", true, false, false},
      {"directory made before, holding a foreign file", true, true, true},
  };
  // Two files for each of the three buses.
  const std::set<std::string> sockets{"action_bus_backend.ipc",  "action_bus_frontend.ipc", "message_bus_xpub.ipc",
                                      "message_bus_xsub.ipc",    "service_bus_backend.ipc", "service_bus_frontend.ipc"};
  for (const IpcCleanupRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = common::uuid_v4_hyphenated();
    // Derived from the id alone, so the test knows the path before any broker runs.
    const std::filesystem::path dir = transports::BindAllOpts::for_broker(id).ipc_dir;
    if (row.directory_made_before) {
      std::filesystem::create_directories(dir);
      // Sets the mode to 0700 outright, whatever the umask made of the new directory.
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    }
    auto started = start(std::make_shared<zmq::context_t>(), test_config(id));
    ASSERT_TRUE(started.broker.has_value()) << started.broker.error().chain();
    EXPECT_EQ(names_in(dir), sockets);
    // The stream is a temporary, so the file is written and closed before the broker stops.
    if (row.foreign_file) std::ofstream(dir / "notes.txt") << "not the broker's";

    if (row.dropped) {
      // Moving the handle out and resetting the optional runs its destructor without a call to
      // stop, which has to clean up just as well.
      std::optional<KorvaneBroker> dropped(std::move(*started.broker));
      dropped.reset();
    } else {
      EXPECT_TRUE(started.broker->stop().has_value());
    }

    // Either reason is enough to keep the directory. With a foreign file in the broker's own
    // directory, the six sockets go and notes.txt remains; with a directory made before and no
    // foreign file, it remains but is empty.
    const bool kept = row.directory_made_before || row.foreign_file;
    EXPECT_EQ(std::filesystem::exists(dir), kept);
    EXPECT_EQ(names_in(dir), row.foreign_file ? std::set<std::string>{"notes.txt"} : std::set<std::string>{});
    EXPECT_TRUE(std::filesystem::exists(transports::kDefaultIpcDir)) << "the shared base directory stays";
    std::filesystem::remove_all(dir);
  }
}

// Another broker that took over the same id binds the socket files anew: the
// first broker's stop leaves the second one's files alone.
TEST(BrokerStop, LeavesSocketFilesThatAnotherBrokerBoundSince) {
  const std::string id = common::uuid_v4_hyphenated();
  const std::filesystem::path dir = transports::BindAllOpts::for_broker(id).ipc_dir;
  auto first = start(std::make_shared<zmq::context_t>(), test_config(id));
  ASSERT_TRUE(first.broker.has_value()) << first.broker.error().chain();
  // Each broker has a context of its own, since both would otherwise bind the same inproc names in
  // one. The shared id makes them use the same directory.
  auto second = start(std::make_shared<zmq::context_t>(), test_config(id));
  ASSERT_TRUE(second.broker.has_value()) << second.broker.error().chain();

  EXPECT_TRUE(first.broker->stop().has_value());
  // Fewer than six would mean that the first broker deleted by name files that now belong to the
  // second.
  EXPECT_EQ(names_in(dir).size(), 6u);

  EXPECT_TRUE(second.broker->stop().has_value());
  EXPECT_TRUE(std::filesystem::exists(dir)) << "the second broker found the directory there";
  EXPECT_TRUE(names_in(dir).empty());
  std::filesystem::remove_all(dir);
}

// The API address is the only clash, so the error must name it, and whatever the start had already
// brought up must be gone again.
TEST(BrokerStart, ApiAddressInUseFailsAndLeavesNoBusRunning) {
  auto context = std::make_shared<zmq::context_t>();
  KorvaneConfig first = test_config();
  auto running = start(context, first);
  ASSERT_TRUE(running.broker.has_value());

  KorvaneConfig clash = test_config();
  clash.gateway.api_listen = running.broker->api_address();
  // Both brokers use one context, where the same inproc names cannot be bound twice. Without this
  // the start could fail on an alias before it came to the API address.
  clash.message.bind_aliases = clash.service.bind_all = clash.action.bind_all = false;
  // A failed start returns no broker to ask for its ports, so this one has to be known beforehand
  // for the check below.
  const std::string xsub = "tcp://127.0.0.1:" + std::to_string(free_port());
  clash.message.xsub_bind = xsub;
  auto failed = start(context, clash);
  ASSERT_FALSE(failed.broker.has_value());
  EXPECT_EQ(failed.broker.error().message(), "bind API listen " + running.broker->api_address().to_string());
  EXPECT_EQ(failed.printed, "");
  EXPECT_TRUE(bindable(xsub));  // the message bus of the failed start is gone

  EXPECT_TRUE(running.broker->stop().has_value());
  std::filesystem::remove_all(*running.broker->document().ipc_dir);
}

// Both mistakes must be reported before the banner: a line break inside an origin, and a comma in
// an id, which would make one broker look like two in a hop path.
TEST(BrokerStart, RefusesBadOriginsAndACommaInTheBrokerIdBeforeStartingAnything) {
  KorvaneConfig origins = test_config();
  origins.gateway.cors_origins = {"http://ok", "bad\norigin"};
  auto bad = start(std::make_shared<zmq::context_t>(), origins);
  ASSERT_FALSE(bad.broker.has_value());
  EXPECT_EQ(bad.broker.error().message(), "invalid --cors-origin");
  EXPECT_EQ(bad.printed, "");

  KorvaneConfig comma = test_config();
  // Set on all three buses, unlike in test_config, so that they agree on the id.
  comma.message.broker_id = comma.service.broker_id = comma.action.broker_id = "site-a,site-b";
  auto hop = start(std::make_shared<zmq::context_t>(), comma);
  ASSERT_FALSE(hop.broker.has_value());
  EXPECT_EQ(hop.broker.error().message(),
            "invalid broker id \"site-a,site-b\": it must not contain \",\" (federation hop paths separate broker ids "
            "with commas)");
  EXPECT_EQ(hop.printed, "");
}

// The gateway's start line names the API address and the bus endpoints it
// bridges, and marks the console's routes when the console is on.
TEST(BrokerStart, TheGatewayStartLineNamesItsAddressesAndTheConsoleWhenItIsOn) {
  for (const bool console : {false, true}) {
    SCOPED_TRACE(console ? "console on" : "console off");
    // Created before the start, so that a line logged during it is captured.
    test_support::LogCapture logs(common::log::Level::Info);
    KorvaneConfig config = test_config();
    config.console.console_enabled = console;
    auto started = start(std::make_shared<zmq::context_t>(), config);
    ASSERT_TRUE(started.broker.has_value()) << started.broker.error().chain();
    KorvaneBroker& broker = *started.broker;
    // The line shows addresses a client can connect to, so the bound endpoints go through
    // bind_to_connect before the comparison.
    const std::string expected = fmt::format(
        "korvane WebSocket RPC gateway listening on http://127.0.0.1:{} (/ws{}); message XPUB {}; message XSUB {}; "
        "service frontend {}; action frontend {}",
        broker.api_address().port(), console ? " + console" : "", bind_to_connect(broker.message_xpub()),
        bind_to_connect(broker.message_xsub()), bind_to_connect(broker.service_frontend()),
        bind_to_connect(broker.action_frontend()));
    // Waits up to ten seconds for the entry and picks it by target and text, since the other
    // components log as well.
    const auto line = logs.wait_for(
        [](const test_support::LogEntry& entry) {
          return entry.target == "korvane::ws_gateway::server" &&
                 entry.message.find("listening on") != std::string::npos;
        },
        10s);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, common::log::Level::Info);
    EXPECT_EQ(line->message, expected);
    const auto ipc_dir = broker.document().ipc_dir;
    EXPECT_TRUE(broker.stop().has_value());
    if (ipc_dir) std::filesystem::remove_all(*ipc_dir);
  }
}

TEST_F(BrokerEndToEnd, StopWithAnOpenHttpConnectionEndsPromptlyAndASecondStopDoesNothing) {
  start_broker(test_config());
  // This client connects, sends no request and stays open, so a stop that waited for it to leave
  // would run past the five seconds allowed below.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(broker_->api_address().port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(broker_->stop().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  // Stopping again is a success rather than an error, so callers need not remember whether they
  // have done it.
  EXPECT_TRUE(broker_->stop().has_value());
  EXPECT_FALSE(broker_->running());
  ::close(fd);
}

TEST_F(BrokerEndToEnd, AMovedFromHandleReportsStoppedAndTheNewOneServesTheBuses) {
  start_broker(test_config());
  const std::string xpub = broker_->message_xpub();
  const std::string xsub = broker_->message_xsub();
  // The buses keep running through the move: the new handle reports the same endpoints and traffic
  // passes through them.
  KorvaneBroker moved(std::move(*broker_));
  EXPECT_FALSE(broker_->running());
  // A moved-from handle has nothing to stop and must not reach the broker that now belongs to the
  // other one; the check after it proves that.
  EXPECT_TRUE(broker_->stop().has_value());
  ASSERT_TRUE(moved.running());
  EXPECT_EQ(moved.message_xpub(), xpub);
  EXPECT_EQ(moved.message_xsub(), xsub);
  auto pub = korvane::message_bus::Publisher::with_zmq_hwm(context_, moved.message_xsub(), 8, 8);
  auto sub = korvane::message_bus::Subscriber::with_context_hwm(context_, moved.message_xpub(), 8, 8);
  ASSERT_TRUE(pub && sub);
  ASSERT_TRUE(sub->subscribe("/moved").has_value());
  EXPECT_TRUE(exchange(*pub, *sub, "/moved"));
  // The fixture knows only the old handle, so the test itself stops the broker it moved.
  EXPECT_TRUE(moved.stop().has_value());
  EXPECT_FALSE(moved.running());
}

// Parsing fetches the document of the named broker over HTTP, so that broker has to be running at
// that time.
TEST_F(BrokerEndToEnd, PeerOptionFillsTheThreeBusPeersFromThatBrokersDocument) {
  start_broker(test_config());
  const std::string api = "127.0.0.1:" + std::to_string(broker_->api_address().port());
  // The same broker is named twice, once as a bare address and once as a URL with a trailing
  // slash. Both spellings resolve, and duplicates are not merged, hence two peers.
  auto parsed = parse_config::parse_korvane_config({"--no-console", "--peer", api, "--peer", "http://" + api + "/"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().chain();
  const auto& config = std::get<KorvaneConfig>(*parsed);
  const auto& doc = broker_->document();
  ASSERT_EQ(config.message.peers.size(), 2u);
  EXPECT_EQ(config.message.peers[0], (MessagePeer{doc.message_xpub, doc.message_xsub}));
  // The option gives no id for the peer; it comes from the fetched document.
  EXPECT_EQ(config.service.peers[1], (ServicePeer{doc.service_backend, doc.broker_id}));
  EXPECT_EQ(config.action.peers[0], (ActionPeer{doc.action_backend, doc.broker_id}));

  // Kept alive through the parse so that the connection is refused at once and nobody else can
  // answer on that port.
  const UnreachablePort nobody;
  auto unreachable = parse_config::parse_korvane_config({"--peer", "127.0.0.1:" + std::to_string(nobody.port())});
  ASSERT_FALSE(unreachable.has_value());
  // The outer message names the option and its value, while the address that was tried appears
  // further down the chain.
  EXPECT_TRUE(unreachable.error().message().starts_with("invalid --peer 127.0.0.1:"));
  EXPECT_TRUE(unreachable.error().chain().find("resolve peer from API http://127.0.0.1:") != std::string::npos);
}

// One input and its expected output, shared by both tables below.
struct AddressCase {
  const char* input;
  const char* expected;
};

TEST(BrokerAddresses, BindToConnectAndListenUrlTables) {
  for (const AddressCase& c : std::initializer_list<AddressCase>{
           {"tcp://0.0.0.0:15561", "tcp://127.0.0.1:15561"},
           {"tcp://*:5555", "tcp://127.0.0.1:5555"},
           {"tcp://192.168.1.7:5555", "tcp://192.168.1.7:5555"},
           {"tcp://[::]:5555", "tcp://[::]:5555"},
           {"tcp://0.0.0.0", "tcp://0.0.0.0"},
           {"ipc:///tmp/x.ipc", "ipc:///tmp/x.ipc"},
           {"", ""},
       }) {
    EXPECT_EQ(bind_to_connect(c.input), c.expected) << c.input;
  }
  for (const AddressCase& c : std::initializer_list<AddressCase>{
           {"0.0.0.0:15570", "http://127.0.0.1:15570"},
           {"[::]:15570", "http://[::1]:15570"},
           {"10.1.2.3:8080", "http://10.1.2.3:8080"},
           {"[fe80::1]:80", "http://[fe80::1]:80"},
       }) {
    EXPECT_EQ(connect_url_for_listen(*parse_config::SocketAddress::parse(c.input)), c.expected) << c.input;
  }
}

// Works on a hand-filled document without a broker. The trailing slash of the API URL must not
// double in front of "ws", and each bus line gives TCP, then ipc, then inproc. The ipc file name
// joins its parts with underscores, the inproc name with a slash.
TEST(BrokerAddresses, BannerListsAliasesInIpcThenInprocOrder) {
  discovery::DiscoverResponse doc;
  doc.broker_id = "b7";
  doc.api_url = "http://127.0.0.1:15570/";
  doc.message_xsub = "tcp://10.0.0.2:15560";
  doc.ipc_dir = "/tmp/korvane/b7";
  doc.inproc_prefix = "korvane";
  const std::string banner = ready_banner(doc);
  EXPECT_TRUE(banner.starts_with("korvane 2.3.0 ready  id=b7\n\n  ws              http://127.0.0.1:15570/ws\n"));
  EXPECT_NE(banner.find("\n  message pub     tcp://10.0.0.2:15560  ipc:///tmp/korvane/b7/message_bus_xsub.ipc  "
                        "inproc://korvane/message_bus/xsub\n"),
            std::string::npos);
  EXPECT_TRUE(banner.ends_with("inproc://korvane/action_bus/backend\n"));
  // Once set, the console line comes before the ws line, directly after the blank line under the
  // heading.
  doc.console_url = "http://127.0.0.1:15570";
  EXPECT_NE(ready_banner(doc).find("\n\n  web console     http://127.0.0.1:15570\n  ws "), std::string::npos);
}

}  // namespace
}  // namespace korvane::broker::handle
