// The console under load, end to end on a broker with 10,000 topics: 100
// event-stream listeners stay connected and receive every event while the
// API is asked 1,000 requests a second for 10 s; every request is answered
// in full, and once the load and the listeners are gone the broker holds no
// connection of theirs and the process's memory is back near where it was.
//
// What is asserted is behaviour, never speed: the requests keep to their
// pace only as far as the machine lets them, each has a generous deadline,
// and the waits for the end of the load are conditions, not sleeps.
#include <curl/curl.h>
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>
#include <zmq.hpp>

#include "broker/handle/addresses.hpp"
#include "console/state.hpp"
#include "console_api_fixture.hpp"
#include "discovery/http_get.hpp"
#include "support/loopback_broker.hpp"

namespace korvane::console::test {
namespace {

constexpr int kListeners = 100;
#if defined(__SANITIZE_ADDRESS__)
// The sanitizers make every answer several times slower, and on a small,
// busy machine the console cannot hold the full load under them: they run
// every path of it beside the others on a fifth of the topics, at a tenth
// of the rate, with a quarter of the requesters. A list of 10,000 topics
// takes about a second of a core to write there, so 32 requesters waiting
// on such lists at once share the core until some wait out their answer
// wait. The plain build holds the full load.
constexpr int kTopics = 2'000;
constexpr int kRequestsPerSecond = 100;
constexpr int kRequesters = 8;
#else
constexpr int kTopics = 10'000;
constexpr int kRequestsPerSecond = 1000;
// Enough requesters that a slow answer (a list of 10,000 topics) does not
// hold the pace back on an idle machine.
constexpr int kRequesters = 32;
#endif
constexpr int kLoadSeconds = 10;
constexpr int kRequests = kRequestsPerSecond * kLoadSeconds;
// The load's own events, one every 100 ms: far fewer than the 64 a
// listener may fall behind by, so a listener that loses one was stalled.
constexpr auto kEventEvery = std::chrono::milliseconds(100);
constexpr auto kAnswerWait = std::chrono::seconds(60);
constexpr auto kEndWait = std::chrono::seconds(120);

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer keeps freed memory in quarantine: its figures say nothing.
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

std::string topic_name(int i) { return fmt::format("/load/{:02}/sensor/{:05}", i % 100, i); }

// A path and a text its answer must hold.
struct Target {
  std::string path;
  std::string holds;
};

std::vector<Target> targets() {
  return {
      {"/api/v1/status", R"("status":"ONLINE")"},
      {"/api/v1/topics", R"("name":")" + topic_name(kTopics - 1) + R"(")"},
      {"/api/v1/topics" + topic_name(kTopics / 2 + 42), R"({"name":")" + topic_name(kTopics / 2 + 42) + R"(")"},
      {"/api/v1/topology", R"("nodes":[)"},
      {"/api/v1/services", R"("name":"/korvane/topology/register")"},
      {"/api/v1/actions", R"({"actions":[)"},
      {"/api/v1/discover", R"("brokerId":")"},
      {"/api/v1/console", R"("tankEnabled":)"},
      {"/", "<html"},
  };
}

// Resident memory of this process (the broker runs in it), in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Memory as it stands once freed blocks have gone back to the system.
std::size_t settled_resident_bytes() {
  ::malloc_trim(0);
  return resident_bytes();
}

// What the allocator has handed out and not had back, over all its arenas.
// Unlike resident memory it leaves out the freed blocks that the allocator
// keeps (trimming cannot return a page that a live block shares), whose share
// depends on how many threads allocated at once and so on the machine's load.
std::size_t allocated_bytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// One keep-alive HTTP client: the connection is reused from request to
// request, as a browser's would be.
class Requester {
 public:
  Requester() : easy_(curl_easy_init(), &curl_easy_cleanup) { discovery::http::init_curl_once(); }

  // The status and body of one GET; status 0 when the exchange failed.
  std::pair<long, std::string> get(const std::string& url) {
    std::string body;
    CURL* e = easy_.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(kAnswerWait.count() * 1000));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* user) {
      static_cast<std::string*>(user)->append(data, size * count);
      return size * count;
    });
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(e) != CURLE_OK) return {0, std::move(body)};
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    return {status, std::move(body)};
  }

 private:
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy_;
};

// What the requesters saw: each failure is kept with its request.
struct Tally {
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<std::string> failures;

  void fail(std::string what) {
    std::lock_guard lock(mu);
    if (failures.size() < 20) failures.push_back(std::move(what));
  }
};

// `count` requests over the targets in turn, request i due at start + i
// milliseconds times the rate's spacing; a requester that is behind goes on
// at once (the pace is a target, never a condition of the test).
void run_requests(std::uint16_t port, int count, Tally& tally) {
  const std::vector<Target> all = targets();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  const auto start = std::chrono::steady_clock::now();
  const auto spacing = std::chrono::microseconds(1'000'000 / kRequestsPerSecond);
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kRequesters; ++t) {
    threads.emplace_back([&] {
      Requester requester;
      for (int i = next++; i < count; i = next++) {
        std::this_thread::sleep_until(start + spacing * i);
        const Target& target = all[static_cast<std::size_t>(i) % all.size()];
        auto [status, body] = requester.get(base + target.path);
        if (status != 200) {
          tally.fail(fmt::format("{} {}: status {}", i, target.path, status));
        } else if (body.find(target.holds) == std::string::npos) {
          tally.fail(fmt::format("{} {}: {} bytes without {}", i, target.path, body.size(), target.holds));
        } else {
          ++tally.answered;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// Publishes one message on each of the topics through the message bus until
// the broker has counted every one of them (a subscriber must be there for
// the bus to forward and count; the first messages may beat the
// subscription to the broker).
void fill_topics(broker::handle::KorvaneBroker& broker, ConsoleState& state) {
  BusSubscriber everything(broker, "/load/");
  zmq::context_t context;
  zmq::socket_t publisher(context, zmq::socket_type::pub);
  publisher.set(zmq::sockopt::linger, 0);
  publisher.set(zmq::sockopt::sndhwm, 0);
  publisher.connect(broker::handle::bind_to_connect(broker.message_xsub()));
  ASSERT_TRUE(korvane::test::eventually(
      [&] {
        std::unordered_set<std::string> seen;
        for (auto& row : state.metrics().message->snapshot().rows) seen.emplace(row.topic);
        bool missing = false;
        for (int i = 0; i < kTopics; ++i) {
          const std::string topic = topic_name(i);
          if (seen.contains(topic)) continue;
          missing = true;
          publisher.send(zmq::buffer(topic), zmq::send_flags::sndmore);
          publisher.send(zmq::str_buffer("payload"), zmq::send_flags::none);
        }
        if (missing) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return !missing;
      },
      std::chrono::seconds(60)));
  // The API's rates are recomputed at most every half second: wait until
  // they hold every topic.
  ASSERT_TRUE(korvane::test::eventually(
      [&] {
        const std::string list = http_get(api_port(broker), "/api/v1/topics").body;
        int listed = 0;
        for (auto at = list.find(R"("name":"/load/)"); at != std::string::npos; at = list.find(R"("name":"/load/)", at + 1)) {
          ++listed;
        }
        return listed == kTopics;
      },
      std::chrono::seconds(60)));
}

// The messages of the load's own events, as one listener received them.
std::vector<std::string> load_messages(const EventStreamClient& listener) {
  std::vector<std::string> out;
  for (const auto& event : listener.events()) {
    for (const std::string& line : event) {
      const auto at = line.find(R"("source":"load","message":")");
      if (at == std::string::npos) continue;
      const auto from = at + std::string_view(R"("source":"load","message":")").size();
      out.push_back(line.substr(from, line.rfind('"') - from));
    }
  }
  return out;
}

// Connects `count` listeners and waits until each has its response head and
// backlog.
std::vector<std::unique_ptr<EventStreamClient>> connect_listeners(std::uint16_t port, int count) {
  std::vector<std::unique_ptr<EventStreamClient>> listeners;
  for (int i = 0; i < count; ++i) {
    listeners.push_back(std::make_unique<EventStreamClient>(port));
    EXPECT_TRUE(listeners.back()->connected()) << "listener " << i;
  }
  for (auto& listener : listeners) EXPECT_TRUE(listener->wait_for("event: log")) << listener->body();
  return listeners;
}

TEST(ConsoleLoad, HundredListenersAndAThousandRequestsASecondAtTenThousandTopicsLoseNothingAndLeakNothing) {
  auto config = console_config();
  // Streams whose client has gone are found by their next write: a short
  // keep-alive makes one come soon on a quiet stream too.
  config.console.event_keep_alive = std::chrono::milliseconds(500);
  auto broker = start_console_broker(std::move(config));
  ConsoleState& state = *broker.console_state();
  const std::uint16_t port = api_port(broker);
  fill_topics(broker, state);
  // A first, smaller round of the same load brings up what the broker keeps
  // from the first request on (threads, pools, caches); what it leaves is
  // the baseline.
  {
    auto listeners = connect_listeners(port, kListeners);
    Tally warm;
    run_requests(port, kRequests / 5, warm);
    EXPECT_EQ(warm.answered, kRequests / 5);
    for (const std::string& failure : warm.failures) ADD_FAILURE() << failure;
  }
  // Once the broker has closed the connections of the round, the
  // descriptors of this process are down to those it keeps.
  std::size_t descriptors = open_descriptors();
  ASSERT_TRUE(korvane::test::eventually(
      [&] {
        const std::size_t now = open_descriptors();
        const bool steady = now == descriptors;
        descriptors = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past one keep-alive
        return steady && open_descriptors() == now;
      },
      kEndWait));
  const std::size_t memory_before = settled_resident_bytes();
  const std::size_t allocated_before = allocated_bytes();

  // The load: 100 listeners, 10,000 requests at 1,000 a second, an event
  // every 100 ms while they run.
  auto listeners = connect_listeners(port, kListeners);
  std::vector<std::thread> readers;
  std::atomic<int> ended_early{0};
  std::atomic<bool> requests_done{false};
  // Each listener is read all along; it must not end, and it must see the
  // last event within a while of the end of the requests.
  for (auto& listener : listeners) {
    readers.emplace_back([&, client = listener.get()] {
      std::optional<std::chrono::steady_clock::time_point> give_up;
      while (!client->wait_for(R"("message":"load-end"})", std::chrono::seconds(1))) {
        if (!give_up && requests_done) give_up = std::chrono::steady_clock::now() + kEndWait;
        if (client->ended() || (give_up && std::chrono::steady_clock::now() > *give_up)) {
          ++ended_early;
          return;
        }
      }
    });
  }
  std::atomic<int> emitted{0};
  std::thread emitter([&] {
    while (!requests_done) {
      state.events().emit("info", "load", fmt::format("load-{}", emitted.load()));
      ++emitted;
      std::this_thread::sleep_for(kEventEvery);
    }
    state.events().emit("info", "load", "load-end");
  });
  Tally tally;
  const auto load_start = std::chrono::steady_clock::now();
  run_requests(port, kRequests, tally);
  const auto load_time = std::chrono::steady_clock::now() - load_start;
  const std::size_t memory_peak = resident_bytes();
  requests_done = true;
  emitter.join();
  for (auto& reader : readers) reader.join();

  EXPECT_EQ(tally.answered, kRequests);
  for (const std::string& failure : tally.failures) ADD_FAILURE() << failure;
  EXPECT_EQ(ended_early, 0);
  std::vector<std::string> expected;
  for (int i = 0; i < emitted; ++i) expected.push_back(fmt::format("load-{}", i));
  expected.push_back("load-end");
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    SCOPED_TRACE(fmt::format("listener {}", i));
    EXPECT_EQ(listeners[i]->head().status, 200);
    EXPECT_EQ(load_messages(*listeners[i]), expected);
  }
  // Every listener is still connected and served after the load.
  state.events().emit("info", "load", "after");
  for (auto& listener : listeners) EXPECT_TRUE(listener->wait_for(R"("message":"after"})"));

  // The listeners go; the broker lets go of their streams, and what the
  // load made is given back.
  listeners.clear();
  EXPECT_TRUE(korvane::test::eventually([&] { return open_descriptors() <= descriptors; }, kEndWait))
      << open_descriptors() << " descriptors open, " << descriptors << " before the load";
  const std::size_t memory_after = settled_resident_bytes();
  const std::size_t allocated_after = allocated_bytes();
  RecordProperty("memory_before_kib", static_cast<int>(memory_before / 1024));
  RecordProperty("memory_peak_kib", static_cast<int>(memory_peak / 1024));
  RecordProperty("memory_after_kib", static_cast<int>(memory_after / 1024));
  RecordProperty("allocated_before_kib", static_cast<int>(allocated_before / 1024));
  RecordProperty("allocated_after_kib", static_cast<int>(allocated_after / 1024));
  std::printf("%d requests in %.1f s; resident memory: %zu KiB before, %zu KiB at the end of the requests, %zu KiB "
              "after; allocated: %zu KiB before, %zu KiB after\n",
              kRequests, std::chrono::duration<double>(load_time).count(), memory_before / 1024, memory_peak / 1024,
              memory_after / 1024, allocated_before / 1024, allocated_after / 1024);
  if (kMemoryIsMeasurable) {
    // Ten thousand answers, a thousand of them lists of 2 MB: a leak of a
    // part of each shows far above this; what the load leaves allocated
    // here is about 4 MiB.
    constexpr std::size_t kSlack = 64u << 20;
    EXPECT_LE(allocated_after, allocated_before + kSlack);
  }
  ASSERT_TRUE(broker.stop().has_value());
}

}  // namespace
}  // namespace korvane::console::test
