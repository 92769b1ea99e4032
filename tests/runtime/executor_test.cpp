// The executor end to end against real buses started in each test.
#include "runtime/executor.hpp"
#include "runtime/executor_limits.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "action_bus/client.hpp"
#include "service_bus/client.hpp"
#include "support/action_bus_fixture.hpp"
#include "support/callback_groups.hpp"
#include "support/log_capture.hpp"
#include "support/message_bus_fixture.hpp"
#include "support/service_bus_fixture.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using errors::BusErrorKind;
using test::MessageBusFixture;
using test::Transport;
using test_support::ActionBusFixture;
using test_support::LogCapture;
using test_support::ServiceBusFixture;

using test_support::exclusive;
CallbackGroup reentrant() { return CallbackGroup(CallbackGroupType::Reentrant); }

ExecutorHandle single(const std::shared_ptr<zmq::context_t>& context) {
  return *SingleThreadedExecutor::with_context(context);
}
ExecutorHandle multi(const std::shared_ptr<zmq::context_t>& context, std::size_t n) {
  return *MultiThreadedExecutor::with_context(context, n);
}

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  return test::wait_until(condition, timeout);
}

// Payloads seen by one callback.
struct Seen {
  std::mutex mu;
  std::vector<std::string> payloads;

  TopicCallback callback() {
    return make_topic_callback([this](std::string_view p) {
      std::lock_guard lock(mu);
      payloads.emplace_back(p);
    });
  }
  std::size_t count(const std::string& payload) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(payloads.begin(), payloads.end(), payload));
  }
};

// Publishes `payload` until `seen` has it: the new SUB socket has joined.
void warm_up(message_bus::Publisher& publisher, const std::string& topic, Seen& seen) {
  ASSERT_TRUE(eventually([&] {
    (void)publisher.publish(topic, "warm");
    return seen.count("warm") > 0;
  }));
}

// Runs `f` on a thread and fails the test instead of hanging when it does
// not return in time.
template <class F>
void finishes_within(std::chrono::milliseconds limit, F f) {
  auto done = std::async(std::launch::async, std::move(f));
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish: deadlock";
    std::abort();
  }
  done.get();
}

TEST(ExecutorTopics, ExactAndPrefixCallbacksRunOncePerMessageOnAnExecutorSharedByTwoNodes) {
  MessageBusFixture bus;
  auto ex = single(bus.context());
  // Two nodes on one executor each connect their subscriber.
  ASSERT_TRUE(ex.lock().value()->connect_subscriber(bus.xpub(Transport::Tcp)));
  ASSERT_TRUE(ex.lock().value()->connect_subscriber(bus.xpub(Transport::Tcp)));
  Seen exact, prefix, both, longer;
  auto shared = both.callback();
  {
    auto g = *ex.lock();
    ASSERT_TRUE(g->subscribe("/a/b", exact.callback(), exclusive()));
    ASSERT_TRUE(g->subscribe("/a", prefix.callback(), exclusive()));
    ASSERT_TRUE(g->subscribe("/a", shared, exclusive()));
    ASSERT_TRUE(g->subscribe("/a/b", shared, exclusive()));
    ASSERT_TRUE(g->subscribe("/a/b/c", longer.callback(), exclusive()));
  }
  ASSERT_TRUE(ex.start());
  auto publisher = bus.publisher();
  warm_up(publisher, "/a/b", exact);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(publisher.publish("/a/b", "m"));
  ASSERT_TRUE(publisher.publish("/a/b", "end"));
  ASSERT_TRUE(eventually([&] { return exact.count("end") == 1 && prefix.count("end") == 1 && both.count("end") == 1; }));
  ASSERT_TRUE(ex.stop());
  EXPECT_EQ(exact.count("m"), 5u);
  EXPECT_EQ(prefix.count("m"), 5u);
  EXPECT_EQ(both.count("m"), 5u);
  EXPECT_EQ(longer.count("m"), 0u);
}

// Deeper marks given while a subscriber's queue is full: the stream goes on.
// Applied to the live connection alone, the broker's side would wait for a
// report of room that comes only once half the new mark has been read, more
// than the full queue of the old marks holds, and the stream would stop.
TEST(ExecutorTopics, RaisingTheStreamMarksWhileASubscribersQueueIsFullKeepsItsStreamFlowing) {
  MessageBusFixture bus;
  auto ex = single(bus.context());
  ASSERT_TRUE(ex.lock().value()->connect_subscriber(bus.xpub(Transport::Tcp)));
  std::atomic<int> received{0};
  ASSERT_TRUE(ex.lock().value()->subscribe("/flood", make_topic_callback([&](auto) { ++received; }), exclusive()));
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    auto publisher = bus.publisher();
    while (!stop) (void)publisher.publish("/flood", "m");
  });
  ASSERT_TRUE(eventually([&] {
    (void)ex.spin_once(10ms);
    return received.load() > 0;
  }));
  // Nobody reads for a while: the queue of the default marks fills.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(ex.lock().value()->set_stream_hwm(1000, 1000));
  const int before = received.load();
  EXPECT_TRUE(eventually([&] {
    (void)ex.spin_once(10ms);
    return received.load() > before + 5000;
  }, 20s)) << received.load() - before << " messages after the marks were raised";
  stop = true;
  flood.join();
  ASSERT_TRUE(ex.stop());
}

// Two nodes on one executor with SUB sockets on different endpoints: each
// subscription is served by its own node's socket, however late that socket
// was connected, and each callback runs once per message.
TEST(ExecutorTopics, EachSubscriptionIsServedByItsOwnSocketOncePerMessage) {
  MessageBusFixture first, second;
  struct Row {
    const char* name;
    std::string endpoint_a, endpoint_b;
    MessageBusFixture* publish_to;
    std::size_t a, b;  // messages each callback runs for
  };
  const Row rows[] = {
      {"two brokers", first.xpub(Transport::Tcp), second.xpub(Transport::Tcp), &second, 0, 10},
      {"one broker by tcp and by ipc", first.xpub(Transport::Tcp), first.xpub(Transport::Ipc), &first, 10, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto ex = single(first.context());
    Seen a, b;
    {
      auto g = *ex.lock();
      ASSERT_TRUE(g->connect_subscriber(row.endpoint_a));
      ASSERT_TRUE(g->subscribe("/x", a.callback(), exclusive(), row.endpoint_a));
      // Connected after the first subscription was made.
      ASSERT_TRUE(g->connect_subscriber(row.endpoint_b));
      ASSERT_TRUE(g->subscribe("/x", b.callback(), exclusive(), row.endpoint_b));
    }
    ASSERT_TRUE(ex.start());
    auto publisher_a = first.publisher();
    auto publisher_b = second.publisher();
    auto& publisher = row.publish_to == &first ? publisher_a : publisher_b;
    warm_up(publisher_a, "/x", a);
    warm_up(row.publish_to == &first ? publisher_a : publisher_b, "/x", b);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(publisher.publish("/x", "m"));
    ASSERT_TRUE(publisher.publish("/x", "end"));
    Seen& last = row.b ? b : a;
    ASSERT_TRUE(eventually([&] { return last.count("end") > 0 && (row.a == 0 || a.count("end") > 0); }));
    std::this_thread::sleep_for(100ms);  // room for a second delivery, were there one
    ASSERT_TRUE(ex.stop());
    EXPECT_EQ(a.count("m"), row.a);
    EXPECT_EQ(b.count("m"), row.b);
  }
}

TEST(ExecutorTopics, MutuallyExclusiveCallbacksRunOneAtATimeInArrivalOrderAndReentrantOnesInParallel) {
  MessageBusFixture bus;
  struct Row {
    const char* name;
    CallbackGroupType kind;
    int peak;
  };
  for (const Row& row : {Row{"exclusive", CallbackGroupType::MutuallyExclusive, 1},
                         Row{"reentrant", CallbackGroupType::Reentrant, 4}}) {
    SCOPED_TRACE(row.name);
    // Shared with the callbacks: a late warm-up message may still be
    // delivered on a pool thread once the row has ended.
    struct Shared {
      Seen warm;
      std::mutex mu;
      std::condition_variable cv;
      int running = 0, peak = 0;
      std::vector<std::string> order;
    };
    auto shared = std::make_shared<Shared>();
    auto& [warm, mu, cv, running, peak, order] = *shared;
    auto warm_cb = make_topic_callback([shared](std::string_view p) {
      std::lock_guard lock(shared->warm.mu);
      shared->warm.payloads.emplace_back(p);
    });
    auto cb = make_topic_callback([shared](std::string_view p) {
      if (p == "warm") return;
      Shared& s = *shared;
      std::unique_lock lock(s.mu);
      s.peak = std::max(s.peak, ++s.running);
      s.cv.notify_all();
      s.cv.wait_for(lock, 20ms, [&s] { return s.peak >= 4; });  // room to overlap
      s.order.emplace_back(p);
      --s.running;
    });
    auto ex = multi(bus.context(), 4);
    ASSERT_TRUE(ex.lock().value()->set_stream_hwm(1000, 1000));
    ASSERT_TRUE(ex.lock().value()->connect_subscriber(bus.xpub(Transport::Tcp)));
    ASSERT_TRUE(ex.lock().value()->subscribe("/t", warm_cb, exclusive()));
    ASSERT_TRUE(ex.lock().value()->subscribe("/t", cb, CallbackGroup(row.kind)));
    ASSERT_TRUE(ex.start());
    auto publisher = bus.publisher();
    warm_up(publisher, "/t", warm);
    std::vector<std::string> sent;
    for (int i = 0; i < 10; ++i) {
      sent.push_back(std::to_string(i));
      ASSERT_TRUE(publisher.publish("/t", sent.back()));
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return order.size() == 10;
    }));
    ASSERT_TRUE(ex.stop());
    EXPECT_EQ(peak, row.peak);
    if (row.peak == 1) {
      EXPECT_EQ(order, sent);
    }
  }
}

TEST(ExecutorTimers, ATimerFiresAtItsPeriodAndStopsWhenCancelledFromItsOwnCallback) {
  auto ex = *SingleThreadedExecutor::create();
  const ExecutorHandle* handle = &ex;
  std::vector<std::chrono::steady_clock::time_point> firings;
  std::uint64_t fast_id = 0;
  int slow = 0;
  const auto created = std::chrono::steady_clock::now();
  fast_id = *ex.lock().value()->create_timer(20ms, make_timer_callback([&] {
    firings.push_back(std::chrono::steady_clock::now());
    if (firings.size() == 3) {
      ASSERT_TRUE(handle->lock().value()->cancel_timer(fast_id));
    }
  }), exclusive());
  ASSERT_TRUE(ex.lock().value()->create_timer(150ms, make_timer_callback([&] {
    if (++slow == 2) handle->lock().value()->running()->request_stop();
  }), exclusive()));
  finishes_within(10s, [&] { ASSERT_TRUE(ex.spin()); });
  // Stamped inside the callbacks, a little after the tick that fired them.
  ASSERT_EQ(firings.size(), 3u);
  EXPECT_GE(firings[0] - created, 20ms);
  EXPECT_GE(firings[1] - firings[0], 19ms);
  EXPECT_GE(firings[2] - firings[1], 19ms);
  EXPECT_EQ(slow, 2);
}

TEST(ExecutorInline, ACallbackOnTheSpinningThreadMayChangeRegistrationsAndStopTheExecutor) {
  MessageBusFixture bus;
  ServiceBusFixture services;
  auto ex = single(bus.context());
  const ExecutorHandle* handle = &ex;
  ASSERT_TRUE(ex.lock().value()->connect_subscriber(bus.xpub(Transport::Tcp)));
  std::vector<std::string> failures;
  bool ran = false;
  const auto check = [&](const auto& result, const char* what) {
    if (!result) failures.push_back(std::string(what) + ": " + result.error().to_string());
  };
  ASSERT_TRUE(ex.lock().value()->create_timer(10ms, make_timer_callback([&] {
    if (ran) return;
    ran = true;
    auto sub = handle->lock().value()->subscribe("/x", make_topic_callback([](std::string_view) {}), exclusive());
    check(sub, "subscribe");
    if (sub) check(handle->lock().value()->destroy_subscription(*sub), "destroy_subscription");
    auto svc = handle->register_service("/svc", make_service_handler([](std::string_view) {
      return std::string();
    }), exclusive(), services.backend());
    check(svc, "register_service");
    if (svc) check(handle->lock().value()->destroy_service(*svc), "destroy_service");
    auto timer = handle->lock().value()->create_timer(1s, make_timer_callback([] {}), exclusive());
    check(timer, "create_timer");
    if (timer) check(handle->lock().value()->cancel_timer(*timer), "cancel_timer");
    check(handle->stop(), "stop");
  }), exclusive()));
  finishes_within(10s, [&] { ASSERT_TRUE(ex.spin()); });
  EXPECT_TRUE(ran);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(ex.spin().error().kind(), BusErrorKind::Closed);
}

TEST(ExecutorServices, AServiceServedByTheExecutorAnswersTheServiceClient) {
  ServiceBusFixture bus;
  struct Row {
    const char* name;
    std::size_t threads;  // 0: single-threaded
    const char* thread;
  };
  for (const Row& row : {Row{"single", 0, nullptr}, Row{"multi", 2, "korv-wrk-"}}) {
    SCOPED_TRACE(row.name);
    auto ex = row.threads ? multi(bus.context(), row.threads) : single(bus.context());
    std::mutex mu;
    std::string handler_thread;
    auto id = ex.register_service("/echo", make_service_handler([&](std::string_view req) {
      std::lock_guard lock(mu);
      handler_thread = thread_name();
      return "re:" + std::string(req);
    }), exclusive(), bus.backend());
    ASSERT_TRUE(id);
    ASSERT_TRUE(ex.start());
    auto client = *service_bus::ServiceClient::with_context_hwm(bus.context(), bus.frontend(), 4, 4);
    EXPECT_EQ(client.call("/echo", "hi", std::nullopt, 5s), "re:hi");
    EXPECT_EQ(client.call("/echo", std::string("a\0b", 3), std::nullopt, 5s), "re:" + std::string("a\0b", 3));
    if (row.thread) {
      std::lock_guard lock(mu);
      EXPECT_TRUE(handler_thread.starts_with(row.thread)) << handler_thread;
    }
    ASSERT_TRUE(ex.stop());
    ASSERT_TRUE(bus.wait_workers("/echo", 0));
  }
}

TEST(ExecutorServices, ABackgroundExecutorAnnouncesItsWorkersAgainToARestartedBroker) {
  ServiceBusFixture bus;
  auto ex = multi(bus.context(), 1);
  ASSERT_TRUE(ex.register_service(
      "/echo", make_service_handler([](std::string_view req) { return std::string(req); }), exclusive(),
      bus.backend("ipc")));
  ASSERT_TRUE(ex.start());
  auto client = *service_bus::ServiceClient::with_context_hwm(bus.context(), bus.frontend("ipc"), 4, 4);
  ASSERT_EQ(client.call("/echo", "one", std::nullopt, 5s), "one");

  bus.restart();
  EXPECT_TRUE(eventually([&] {
    ex.lock().value()->resend_worker_ready();
    auto answer = client.call("/echo", "two", std::nullopt, 2s);
    return answer && *answer == "two";
  }));
  ASSERT_TRUE(ex.stop());
}

struct StormCall {
  std::string service;
  std::string body;
  std::string answer;
};

// Spins `ex` in rounds that may each wait 60 s, so that only the wake-up and
// the sockets' own signals end them, while `callers` threads make `calls`
// calls each (`call_of` (caller, call) says which); returns how many were
// answered as expected within 5 s, far above any scheduling delay and far
// below the poll period.
int answered_in_storm(const ServiceBusFixture& bus, const ExecutorHandle& ex, int callers, int calls,
                      const std::function<StormCall(int, int)>& call_of) {
  std::atomic<bool> done{false};
  std::thread spinner([&] {
    while (!done) ASSERT_TRUE(ex.spin_once(60s));
  });
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      auto client = *service_bus::ServiceClient::with_context_hwm(bus.context(), bus.frontend(), 4, 4);
      for (int i = 0; i < calls; ++i) {
        const StormCall call = call_of(c, i);
        if (client.call(call.service, call.body, std::nullopt, 5s) == call.answer) ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  (void)ex.lock();  // wakes the poll, so the spinner sees the flag
  spinner.join();
  return answered.load();
}

TEST(ExecutorServices, AReplyMadeOnAWorkerThreadWakesThePollAndLeavesAtOnce) {
  ServiceBusFixture bus;
  auto ex = multi(bus.context(), 2);
  ASSERT_TRUE(ex.register_service("/wake", make_service_handler([](std::string_view r) {
    return std::string(r);
  }), reentrant(), bus.backend()));
  std::atomic<bool> done{false};
  // Each round may wait 60 s: only the wake-up can get a reply out in time.
  std::thread spinner([&] {
    while (!done) ASSERT_TRUE(ex.spin_once(60s));
  });
  auto client = *service_bus::ServiceClient::with_context_hwm(bus.context(), bus.frontend(), 4, 4);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client.call("/wake", std::to_string(i), std::nullopt, 3s), std::to_string(i));
  done = true;
  (void)ex.lock();  // wakes the poll, so the spinner sees the flag
  spinner.join();
  ASSERT_TRUE(ex.stop());
}

// Replies made on four pool threads at once raise the wake-up while the
// round drains it; none may be swallowed, or its call waits out the 60 s poll.
TEST(ExecutorServices, ConcurrentRepliesNeverWaitForThePollToRunOut) {
  // Generous broker time-outs: only a reply held back by the executor may
  // make a call fail, not a slow machine.
  ServiceBusFixture bus(test_support::ServiceBusOptions{.heartbeat_timeout_ms = 10000, .pending_timeout_ms = 10000});
  auto ex = multi(bus.context(), 4);
  ex.lock().value()->set_heartbeat_ms(50);
  ASSERT_TRUE(ex.register_service("/storm", make_service_handler([](std::string_view r) {
    return std::string(r);
  }), reentrant(), bus.backend()));
  constexpr int kCallers = 8;
  constexpr int kCalls = 150;
  EXPECT_EQ(answered_in_storm(bus, ex, kCallers, kCalls, [](int c, int i) {
              const std::string body = fmt::format("{}-{}", c, i);
              return StormCall{"/storm", body, body};
            }),
            kCallers * kCalls);
  ASSERT_TRUE(ex.stop());
}

// Callers spread over many services of one executor while replies and
// heartbeats leave through the same sockets: every operation on a socket
// may take the signal of a request that arrived meanwhile, and a request so
// missed waits out the 60 s poll.
TEST(ExecutorServices, RequestsToManyServicesOfOneExecutorAreAllAnsweredWhileRepliesAndHeartbeatsLeave) {
  for (const std::size_t threads : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(threads ? "multi-threaded" : "single-threaded");
    ServiceBusFixture bus(test_support::ServiceBusOptions{.heartbeat_timeout_ms = 10000, .pending_timeout_ms = 10000});
    auto ex = threads ? multi(bus.context(), threads) : single(bus.context());
    ex.lock().value()->set_heartbeat_ms(20);
    constexpr int kServices = 40;
    for (int s = 0; s < kServices; ++s) {
      ASSERT_TRUE(ex.register_service(fmt::format("/many/{}", s), make_service_handler([s](std::string_view r) {
        return fmt::format("{}:{}", s, r);
      }), reentrant(), bus.backend()));
    }
    constexpr int kCallers = 6;
    constexpr int kCalls = 120;
    EXPECT_EQ(answered_in_storm(bus, ex, kCallers, kCalls, [](int c, int i) {
                const int service = (c * 7 + i * 3) % kServices;
                const std::string body = fmt::format("{}-{}", c, i);
                return StormCall{fmt::format("/many/{}", service), body, fmt::format("{}:{}", service, body)};
              }),
              kCallers * kCalls);
    ASSERT_TRUE(ex.stop());
  }
}

TEST(ExecutorServices, AThrowingHandlerLeavesItsGroupServingLaterRequests) {
  ServiceBusFixture bus;
  auto ex = multi(bus.context(), 1);
  std::atomic<int> calls{0};
  ASSERT_TRUE(ex.register_service("/flaky", make_service_handler([&](std::string_view r) {
    if (calls++ == 0) throw std::runtime_error("first call fails");
    return std::string(r);
  }), exclusive(), bus.backend()));
  ASSERT_TRUE(ex.start());
  auto client = *service_bus::ServiceClient::with_context_hwm(bus.context(), bus.frontend(), 4, 4);
  EXPECT_EQ(client.call("/flaky", "one", std::nullopt, 300ms).error().kind(), BusErrorKind::Timeout);
  EXPECT_EQ(client.call("/flaky", "two", std::nullopt, 5s), "two");
  ASSERT_TRUE(ex.stop());
}

TEST(ExecutorServices, WorkersStayRegisteredPastTheBrokerTimeoutAndSayDisconnectAtStop) {
  ServiceBusFixture bus;  // drops a silent worker after 400 ms
  auto ex = single(bus.context());
  ex.lock().value()->set_heartbeat_ms(50);
  ASSERT_TRUE(ex.register_service("/alive", make_service_handler([](std::string_view r) {
    return std::string(r);
  }), exclusive(), bus.backend()));
  auto running = ex.lock().value()->running();
  std::thread spinner([&] { ASSERT_TRUE(ex.spin()); });
  ASSERT_TRUE(bus.wait_workers("/alive", 1));
  // Three broker time-outs pass: only heartbeats keep the worker.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(bus.row("/alive")->workers, 1u);
  auto client = *service_bus::ServiceClient::with_context_hwm(bus.context(), bus.frontend(), 4, 4);
  EXPECT_EQ(client.call("/alive", "x", std::nullopt, 5s), "x");
  running->request_stop();
  spinner.join();
  ASSERT_TRUE(ex.stop());
  ASSERT_TRUE(bus.wait_workers("/alive", 0, 200ms));  // well before its heartbeat time-out
  EXPECT_EQ(client.call("/alive", "x", std::nullopt, 5s).error().kind(), BusErrorKind::NoWorker);
}

TEST(ExecutorAbsentBroker, ReadyToNoBrokerFailsWithinItsBoundAndLeavesNothing) {
  auto ex = *SingleThreadedExecutor::create();
  const auto began = std::chrono::steady_clock::now();
  auto id = ex.register_service("/none", make_service_handler([](std::string_view) {
    return std::string();
  }), exclusive(), "tcp://127.0.0.1:1");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), BusErrorKind::Zmq);
  EXPECT_LT(std::chrono::steady_clock::now() - began, kReadySendBound + 1s);
  EXPECT_EQ(ex.spin_once(0s).error().to_string(),
            "nothing registered; connect_subscriber, register worker, or create_timer first");
}

TEST(ExecutorAbsentBroker, AReplyForAVanishedBrokerIsLoggedAndTheExecutorStaysStoppable) {
  LogCapture logs(common::log::Level::Warn);
  std::optional<ServiceBusFixture> bus(std::in_place);
  auto context = bus->context();
  auto ex = multi(context, 1);
  ex.lock().value()->set_heartbeat_ms(20);
  std::atomic<bool> in_handler{false}, release{false};
  ASSERT_TRUE(ex.register_service("/slow", make_service_handler([&](std::string_view r) {
    in_handler = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return std::string(r);
  }), exclusive(), bus->backend()));
  ASSERT_TRUE(ex.start());
  std::thread caller([&, frontend = bus->frontend()] {
    auto client = *service_bus::ServiceClient::with_context_hwm(context, frontend, 4, 4);
    (void)client.call("/slow", "x", std::nullopt, 1s);
  });
  ASSERT_TRUE(eventually([&] { return in_handler.load(); }));
  bus.reset();  // the broker goes away while the handler works
  // A failed heartbeat shows the worker has lost its connection.
  ASSERT_TRUE(logs.wait_for(
      [](const test_support::LogEntry& e) { return e.message.starts_with("heartbeat failed: "); }, 5s));
  release = true;
  EXPECT_TRUE(logs.wait_for(
      [](const test_support::LogEntry& e) {
        return e.target == "korvane::runtime::dispatch" && e.message.starts_with("reply send failed for service /slow");
      },
      5s));
  caller.join();
  finishes_within(5s, [&] { ASSERT_TRUE(ex.stop()); });
}

}  // namespace
}  // namespace korvane::runtime
