// The monitoring API's bodies, byte for byte, over a console state built by
// hand with a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "console/api.hpp"
#include "discovery/document.hpp"
#include "korvane_interfaces/msg/v1/status.pb.h"

namespace korvane::console::api {
namespace {

using namespace std::chrono_literals;

// Tests record traffic through `metrics` and read the outcome through `state`, so both must reach
// the same counters. Time passes for the state only when a test calls `advance`, which is what
// makes exact rates and uptimes possible.
struct HandMadeConsole {
  // The count is atomic because one test advances it from a second thread while the state reads
  // it. It starts at 1000 hours, yet a new console reports an uptime of 0, so uptime is measured
  // from creation and not from the clock's zero.
  std::shared_ptr<std::atomic<std::int64_t>> ns =
      std::make_shared<std::atomic<std::int64_t>>(std::chrono::nanoseconds(1000h).count());
  ConsoleMetrics metrics{broker::message_bus::MessageMetrics::create(), broker::service_bus::ServiceMetrics::create(),
                         broker::action_bus::ActionMetrics::create()};
  std::shared_ptr<ConsoleState> state;

  explicit HandMadeConsole(bool tank_enabled = true, bool docs_enabled = true) {
    // Each address is different, so two fields swapped in a body show up as a mismatch. In order
    // they appear in the status as msgBusXSub, msgBusXPub, svcFE, svcBE, actFE, actBE, grpcAddr
    // and webAddr.
    BrokerEndpoints endpoints{"tcp://h:1", "tcp://h:2", "tcp://h:3", "tcp://h:4", "tcp://h:5", "tcp://h:6",
                              "ws://h:7/ws", "0.0.0.0:7", {}};
    endpoints.discover.broker_id = "b-1";
    // The clock holds its own share of the counter, so it stays readable for as long as the state
    // keeps the function, even after this struct is gone.
    state = ConsoleState::create(std::move(endpoints), metrics, nullptr, tank_enabled, docs_enabled,
                                 [ns = ns] { return Instant(std::chrono::nanoseconds(ns->load())); });
  }
  void advance(std::chrono::nanoseconds by) { ns->fetch_add(by.count()); }
};

// Builds the JSON array expected for a sparkline of twenty equal values. The comma goes before
// each value except the first, so "0.0" becomes [0.0,0.0,...] with no trailing comma.
std::string twenty(const std::string& value) {
  std::string out = "[";
  for (int i = 0; i < 20; ++i) out += (i ? "," : "") + value;
  return out + "]";
}

TEST(ConsoleApiHandlers, AnEmptyConsoleAnswersEmptyListsAndZeroCounters) {
  HandMadeConsole console;
  ConsoleState& state = *console.state;
  EXPECT_EQ(topics(state).body_text(), R"({"topics":[]})");
  EXPECT_EQ(services(state).body, R"({"services":[]})");
  EXPECT_EQ(actions(state).body, R"({"actions":[]})");
  EXPECT_EQ(topology(state).body, R"({"nodes":[],"edges":[]})");
  // Version and pid are taken from the state because they vary between builds and runs. The other
  // figures are literal: per-second rates are written with a decimal point as 0.0, while
  // bytesPerSec is a whole number.
  const HttpResponse reply = status(state);
  EXPECT_EQ(reply.status, 200);
  ASSERT_EQ(reply.headers.size(), 1u);
  EXPECT_EQ(reply.headers[0].second, "application/json");
  EXPECT_EQ(reply.body_text(), R"({"status":"ONLINE","version":")" + state.version() + R"(","uptime":0,"pid":)" +
                            std::to_string(state.pid()) +
                            R"(,"grpcAddr":"ws://h:7/ws","webAddr":"0.0.0.0:7","msgBusXSub":"tcp://h:1",)"
                            R"("msgBusXPub":"tcp://h:2","svcFE":"tcp://h:3","svcBE":"tcp://h:4","actFE":"tcp://h:5",)"
                            R"("actBE":"tcp://h:6","msgPerSec":0.0,"bytesPerSec":0,"svcCallsPerSec":0.0,)"
                            R"("actRunsPerSec":0.0,"totalMessages":0,"totalErrors":0})");
  EXPECT_EQ(discover(state).body, discovery::write_discover_json(state.endpoints().discover));
}

TEST(ConsoleApiHandlers, TopicsMergeTrafficTypesAndRegistrationsInByteOrderWithRoundedRates) {
  HandMadeConsole console;
  ConsoleState& state = *console.state;
  // A row is rated from the second sample that holds it: one message of
  // 1000 bytes in 0.81 s is 1.2345... messages and 1234.56... bytes a second.
  console.metrics.message->record("/a", 1000);
  (void)topics(state);
  // This message falls between the two samples, so it alone makes the rate while the total counts
  // both. 1 / 0.81 is 1.2345..., written as 1.235, and 1000 / 0.81 is 1234.56..., written as 1235.
  console.metrics.message->record("/a", 1000);
  // "/B" is known only by its type and "/b" only by its endpoints, yet both must be listed, with
  // zero traffic. They also pin the order: 'B' is byte 0x42 and 'a' is 0x61, so the list runs /B,
  // /a, /b.
  state.topic_types().register_type("/B", "pkg/Typed");
  state.topology().register_endpoint("e-1", "talker", EndpointKind::Publisher, "/b");
  state.topology().register_endpoint("e-2", "listener", EndpointKind::Subscriber, "/b");
  state.topology().register_endpoint("e-3", "listener", EndpointKind::Subscriber, "/b");
  // Service and action endpoints live in the same registry but must not turn into topics. Their
  // names are absent from the list below and get a 404 when asked for singly.
  state.topology().register_endpoint("e-4", "server", EndpointKind::ServiceServer, "/only_a_service");
  state.topology().register_endpoint("e-5", "client", EndpointKind::ActionClient, "/only_an_action");
  console.advance(810ms);
  const std::string body(topics(state).body_text());
  // The clock has not moved since the body was made, so this reads the same sample. Entry 0 is
  // "/a" although the body starts with "/B": these rows come from traffic, and types and
  // registrations are merged in later.
  const std::uint64_t last_seen = state.rates().topics.at(0).last_seen;
  EXPECT_NE(last_seen, 0u);
  const std::string b_upper = R"({"name":"/B","typeName":"pkg/Typed","msgPerSec":0.0,"bytesPerSec":0,"lastSeen":0,)"
                              R"("totalMsgs":0,"sparkline":)" + twenty("0.0") + R"(,"subscribers":0,"publishers":0})";
  // With no known type the typeName key is left out rather than written empty. The sparkline is
  // expected to show the first real rate in all twenty places, not zeros leading up to it.
  const std::string a = R"({"name":"/a","msgPerSec":1.235,"bytesPerSec":1235,"lastSeen":)" + std::to_string(last_seen) +
                        R"(,"totalMsgs":2,"sparkline":)" + twenty("1.235") + R"(,"subscribers":0,"publishers":0})";
  const std::string b = R"({"name":"/b","msgPerSec":0.0,"bytesPerSec":0,"lastSeen":0,"totalMsgs":0,"sparkline":)" +
                        twenty("0.0") + R"(,"subscribers":2,"publishers":1})";
  EXPECT_EQ(body, R"({"topics":[)" + b_upper + "," + a + "," + b + "]}");

  // One topic is the same entry as in the list, found by any spelling of its
  // name.
  for (const std::string tail : {"a", "/a", "  a\t", " /a ", "\u00a0a\u3000"}) {
    const HttpResponse one = topic_info(state, tail);
    EXPECT_EQ(one.status, 200) << tail;
    EXPECT_EQ(one.body, a) << tail;
  }
  EXPECT_EQ(topic_info(state, "B").body, b_upper);
  EXPECT_EQ(topic_info(state, "b").body, b);
  // A tail that trims to nothing is a missing topic, not a request for the list. "A" fails because
  // names are case-sensitive, even though "a" was found above.
  for (const std::string tail : {"", "   ", "only_a_service", "/only_an_action", "/c", "A"}) {
    const HttpResponse missing = topic_info(state, tail);
    EXPECT_EQ(missing.status, 404) << tail;
    EXPECT_EQ(missing.body, "topic not found");
    ASSERT_EQ(missing.headers.size(), 1u);
    EXPECT_EQ(missing.headers[0].second, "text/plain; charset=utf-8");
  }

  // Still the same moment, so the status must repeat the figures of the topic list, with the same
  // rounding.
  const std::string status_body(status(state).body_text());
  EXPECT_NE(status_body.find(R"("msgPerSec":1.235,"bytesPerSec":1235,)"), std::string::npos) << status_body;
  EXPECT_NE(status_body.find(R"("totalMessages":2,"totalErrors":0})"), std::string::npos) << status_body;
}

TEST(ConsoleApiHandlers, StatusBodyAndStatusMessageShowTheSameFiguresOfOneMoment) {
  HandMadeConsole console;
  ConsoleState& state = *console.state;
  // One message of 1000 bytes, one call and one run in 0.81 s: 1.2345...
  // a second each; one service and one action error.
  console.metrics.message->record("/a", 1000);
  console.metrics.service->record_call_start("/svc", "client", "r-1");
  console.metrics.action->record_run_start("/act", "g-1");
  // The status call after this step takes the baseline that holds the first message, call and run.
  // Without it the second sample would be the first to hold these rows and their rates would stay
  // 0.0.
  console.advance(2s);
  (void)status(state);
  console.metrics.message->record("/a", 1000);
  console.metrics.service->record_call_start("/svc", "client", "r-2");
  console.metrics.service->record_error("/svc");
  console.metrics.action->record_run_start("/act", "g-2");
  console.metrics.action->record_error("/act", "g-2");
  // The clock is now 2.81 s past creation and uptime is still expected to be 2: whole seconds, cut
  // and not rounded.
  console.advance(810ms);

  EXPECT_EQ(status(state).body_text(),
            R"({"status":"ONLINE","version":")" + state.version() + R"(","uptime":2,"pid":)" +
                std::to_string(state.pid()) +
                R"(,"grpcAddr":"ws://h:7/ws","webAddr":"0.0.0.0:7","msgBusXSub":"tcp://h:1",)"
                R"("msgBusXPub":"tcp://h:2","svcFE":"tcp://h:3","svcBE":"tcp://h:4","actFE":"tcp://h:5",)"
                R"("actBE":"tcp://h:6","msgPerSec":1.235,"bytesPerSec":1235,"svcCallsPerSec":1.235,)"
                R"("actRunsPerSec":1.235,"totalMessages":2,"totalErrors":2})");
  // The bus message is compared as serialized bytes, so a field that is missing, extra or
  // unrounded fails the test. The rates are set to 1.235, the rounded figure of the JSON body, not
  // to 1.2345...
  korvane_interfaces::msg::v1::BrokerStatus expected;
  expected.set_status("ONLINE");
  expected.set_version(state.version());
  expected.set_uptime(2);
  expected.set_pid(state.pid());
  expected.set_grpc_addr("ws://h:7/ws");
  expected.set_web_addr("0.0.0.0:7");
  expected.set_msg_bus_x_sub("tcp://h:1");
  expected.set_msg_bus_x_pub("tcp://h:2");
  expected.set_svc_fe("tcp://h:3");
  expected.set_svc_be("tcp://h:4");
  expected.set_act_fe("tcp://h:5");
  expected.set_act_be("tcp://h:6");
  expected.set_msg_per_sec(1.235);
  expected.set_bytes_per_sec(1235);
  expected.set_svc_calls_per_sec(1.235);
  expected.set_act_runs_per_sec(1.235);
  expected.set_total_messages(2);
  expected.set_total_errors(2);
  EXPECT_EQ(bus_publish::encode_status(state), expected.SerializeAsString());
}

TEST(ConsoleApiHandlers, TopicListAndStatusAreTheBodiesOfTheRatesInReuse) {
  HandMadeConsole console;
  ConsoleState& state = *console.state;
  // Turns "no answer ready" into a visible word, so that a failed comparison prints something
  // readable. The text is copied into a string because the reply does not outlive the call.
  const auto at_once_body = [](std::optional<HttpResponse> reply) {
    return reply ? std::string(reply->body_text()) : std::string("(none)");
  };
  console.metrics.message->record("/a", 10);
  // Nothing is ready before the first rates are taken.
  EXPECT_EQ(at_once_body(topics_at_once(state)), "(none)");
  EXPECT_EQ(at_once_body(status_at_once(state)), "(none)");
  const std::string first(topics(state).body_text());
  const std::string first_status(status(state).body_text());
  EXPECT_NE(first.find(R"("name":"/a")"), std::string::npos) << first;

  // Within the reuse window the rates stay those of the first sample, and
  // so does every body made from them: new traffic, a new type and a new
  // publisher show with the next sample.
  console.metrics.message->record("/a", 10);
  // A topic first seen inside the window does not cut the window short; it waits for the next
  // sample like the rest.
  console.metrics.message->record("/c", 10);
  state.topic_types().register_type("/b", "pkg/Typed");
  state.topology().register_endpoint("e-1", "talker", EndpointKind::Publisher, "/d");
  // At 400 ms the sample may still be reused; the later step of 200 ms brings its age to 600 ms,
  // when it is due. The two steps bracket the reuse window without depending on its exact length.
  console.advance(400ms);
  EXPECT_EQ(topics(state).body_text(), first);
  EXPECT_EQ(at_once_body(topics_at_once(state)), first);
  EXPECT_EQ(status(state).body_text(), first_status);
  EXPECT_EQ(at_once_body(status_at_once(state)), first_status);

  // Once the rates are due again nothing answers at once; the next request
  // takes the sample and its body is what those rates give.
  console.advance(200ms);
  EXPECT_EQ(at_once_body(topics_at_once(state)), "(none)");
  EXPECT_EQ(at_once_body(status_at_once(state)), "(none)");
  const std::string second(topics(state).body_text());
  EXPECT_NE(second, first);
  // One further message on "/a" in 0.6 s gives 1.666..., written as 1.667. The others are checked
  // only for being listed: "/b" through its type, "/c" through traffic and "/d" through its
  // publisher.
  for (const char* listed : {R"("name":"/a","msgPerSec":1.667)", R"("name":"/b","typeName":"pkg/Typed")",
                             R"("name":"/c")", R"("name":"/d")"}) {
    EXPECT_NE(second.find(listed), std::string::npos) << listed << " in " << second;
  }
  EXPECT_EQ(at_once_body(topics_at_once(state)), second);
  const std::string second_status(status(state).body_text());
  // Two messages on "/a" and one on "/c".
  EXPECT_NE(second_status.find(R"("totalMessages":3,)"), std::string::npos) << second_status;
  EXPECT_EQ(at_once_body(status_at_once(state)), second_status);

  // A new second of uptime is a new status body, at once.
  console.advance(450ms);
  // The clock stands at 400 + 200 + 450 = 1050 ms, so uptime goes from 0 to 1. The sample was
  // taken at 600 ms and is only 450 ms old, so an answer is still ready, but it cannot be the
  // stored text of the earlier status.
  EXPECT_NE(at_once_body(status_at_once(state)).find(R"("uptime":1,)"), std::string::npos);
}

TEST(ConsoleApiHandlers, StatusAtOnceIsTheBodyOfItsOwnConsoleAndANewServiceTakesANewSample) {
  // Two consoles answered on one thread at the same moments: each gets the
  // body of its own rates, whichever was answered last.
  HandMadeConsole first;
  HandMadeConsole second;
  first.metrics.message->record("/a", 10);
  second.metrics.message->record("/a", 10);
  second.metrics.message->record("/b", 10);
  const auto at_once_body = [](ConsoleState& state) {
    const auto reply = status_at_once(state);
    return reply ? std::string(reply->body_text()) : std::string("(none)");
  };
  const std::string first_status(status(*first.state).body_text());
  const std::string second_status(status(*second.state).body_text());
  // The consoles count one and two messages, so their bodies differ. If they were equal, the
  // checks below could not tell whose body was returned.
  ASSERT_NE(first_status, second_status);
  // Alternating twice asks each console straight after the other, which would expose a body
  // remembered per thread without regard to its console.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(at_once_body(*first.state), first_status);
    EXPECT_EQ(at_once_body(*second.state), second_status);
  }

  // A service seen for the first time within the reuse window: nothing
  // answers at once until the next request has taken a sample with it.
  first.metrics.service->record_call_start("/svc", "client", "r-1");
  // 100 ms is well inside the window, so age is not what makes the sample unusable; the new
  // service is. Only this console's clock moves, and the other must go on answering with its old
  // body.
  first.advance(100ms);
  EXPECT_EQ(at_once_body(*first.state), "(none)");
  const std::string with_service(status(*first.state).body_text());
  EXPECT_NE(with_service, first_status);
  EXPECT_EQ(at_once_body(*first.state), with_service);
  EXPECT_EQ(at_once_body(*second.state), second_status);
}

// A sampler beside the readers replaces the message rates over and over:
// every view a reader looks at must stay alive while it is read (the
// sanitizer build reports any read of one already freed).
TEST(ConsoleApiHandlers, ReadersKeepTheViewsTheyReadWhileASamplerReplacesThem) {
  HandMadeConsole console;
  ConsoleState& state = *console.state;
  console.metrics.message->record("/a", 10);
  state.topology().register_endpoint("e-1", "talker", EndpointKind::Publisher, "/a");
  std::atomic<bool> stop{false};
  // Each turn moves the clock by 600 ms, enough to make the rates due, so each `shared_rates` call
  // has reason to take a new sample while the main thread reads.
  std::thread sampler([&] {
    while (!stop.load()) {
      console.metrics.message->record("/a", 10);
      console.advance(600ms);
      (void)state.shared_rates();
    }
  });
  const auto until = std::chrono::steady_clock::now() + 2s;
  int rounds = 0;
  // Real time is used here because the sampler is moving the console's own clock. The loop runs
  // for at least two seconds and at least 1000 reads, so a slow machine still gets a fair number
  // of overlaps.
  while (std::chrono::steady_clock::now() < until || rounds < 1000) {
    const HttpResponse one = topic_info(state, "a");
    ASSERT_EQ(one.status, 200);
    // Only the start of the body is compared, since the figures after it depend on how the two
    // threads interleave. `rfind` from position 0 tests for a prefix.
    ASSERT_EQ(one.body.rfind(R"({"name":"/a","msgPerSec":)", 0), 0u) << one.body;
    ++rounds;
  }
  // The flag has to be set before the join, as the sampler's loop ends on nothing else.
  stop = true;
  sampler.join();
}

TEST(ConsoleApiHandlers, WantedTopicTrimsAndAddsTheLeadingSlash) {
  // Empty and blank tails stay empty instead of becoming "/". A name that already starts with a
  // slash gets no second one, and "//x" is not collapsed. Trimming covers Unicode spaces such as
  // U+2003 and U+2029 at the ends, but keeps the space inside "a b".
  const struct {
    std::string tail, wanted;
  } cases[] = {
      {"korvane/status", "/korvane/status"}, {"/korvane/status", "/korvane/status"},
      {"  korvane/status \n", "/korvane/status"}, {"", ""}, {" \t ", ""}, {"//x", "//x"},
      {"\u2003a b\u2029", "/a b"}, {"\u00e9", "/\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(wanted_topic(c.tail), c.wanted) << c.tail;
}

TEST(ConsoleApiHandlers, ServicesAndActionsKeepTheirKeyOrderAndReportCountedTimeoutsAndErrors) {
  HandMadeConsole console;
  ConsoleState& state = *console.state;
  console.metrics.service->record_call_start("/svc", "client-1", "r-1");
  console.metrics.service->record_call_ok("/svc", "client-1", "r-1");
  console.metrics.service->record_call_start("/svc", "client-1", "r-2");
  // The timeout shows up under timeouts alone: errors stays at the two recorded below.
  console.metrics.service->record_pending_timeout("/svc");
  console.metrics.service->record_error("/svc");
  console.metrics.service->record_error("/svc");
  console.metrics.action->set_workers("/act", 2);
  console.metrics.action->record_run_start("/act", "g-1");
  console.metrics.action->record_error("/act", "g-1");
  // Figures this test does not fix itself, such as latency and the time of the last call, are read
  // from the rates and pasted into the expected text. Nothing is recorded after this point, so the
  // bodies must agree with them.
  const ServiceRate service = state.service_rates().services.at(0);
  const ActionRate action = state.action_rates().actions.at(0);
  EXPECT_EQ(service.errors, 2u);
  EXPECT_EQ(action.errors, 1u);
  EXPECT_EQ(services(state).body,
            R"({"services":[{"name":"/svc","calls":)" + std::to_string(service.calls) +
                R"(,"callsPerSec":0.0,"errors":2,"timeouts":1,"avgLatencyMs":)" +
                std::to_string(service.avg_latency_ms) + R"(,"lastCallAt":)" + std::to_string(service.last_call_at) +
                R"(,"workers":0}]})");
  EXPECT_EQ(actions(state).body, R"({"actions":[{"name":"/act","runs":1,"runsPerSec":0.0,"active":)" +
                                     std::to_string(action.active) + R"(,"workers":2,"errors":1,"avgDurationMs":0,)"
                                     R"("lastRunAt":)" + std::to_string(action.last_run_at) + "}]}");
  // Two service errors and one action error make 3; the timeout is not added.
  const std::string status_body(status(state).body_text());
  EXPECT_NE(status_body.find(R"(,"totalErrors":3})"), std::string::npos) << status_body;
}

TEST(ConsoleApiHandlers, ConsoleSwitchesFollowTheTankAndDocsFlags) {
  // The flags are given opposite values, once each way round, so a swapped pair cannot pass. The
  // temporary console lives until the end of the whole statement, which keeps the state valid
  // during the call.
  EXPECT_EQ(console_ui(*HandMadeConsole(false, true).state).body, R"({"tankEnabled":false,"docsEnabled":true})");
  EXPECT_EQ(console_ui(*HandMadeConsole(true, false).state).body, R"({"tankEnabled":true,"docsEnabled":false})");
}

TEST(ConsoleApiHandlers, TopologyMapsTheGraphOneToOne) {
  HandMadeConsole console;
  ConsoleState& state = *console.state;
  state.topology().register_endpoint("e-1", "talker", EndpointKind::Publisher, "/chatter");
  state.topic_types().register_type("/chatter", "std/String");
  // One endpoint makes two nodes and one edge: the edge keeps the endpoint's id and runs from
  // process to topic. The "node:" and "topic:" prefixes keep a process and a topic of the same
  // name apart.
  const std::string body = topology(state).body;
  EXPECT_EQ(body, R"({"nodes":[{"id":"node:talker","kind":"process","label":"talker"},)"
                  R"({"id":"topic:/chatter","kind":"topic","label":"/chatter","typeName":"std/String"}],)"
                  R"("edges":[{"id":"e-1","source":"node:talker","target":"topic:/chatter","kind":"publisher",)"
                  R"("topic":"/chatter"}]})");
}

}  // namespace
}  // namespace korvane::console::api
