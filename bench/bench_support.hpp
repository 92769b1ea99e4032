// The harness the benchmark programs share: failing loudly, brokers bound on
// loopback, bare libzmq baselines, the publish-until-received throughput run,
// the timed service call loops and the action goal loops. Header-only, since
// every bench/*.cpp is a program of its own; everything is inline.
//
// A benchmark has no one to hand an error to, so anything that goes wrong
// ends the program through die() with the reason on standard error.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include "action_bus/client.hpp"
#include "broker/bus_config.hpp"
#include "errors/error.hpp"
#include "message_bus/publisher.hpp"
#include "runtime/node.hpp"
#include "runtime/run_flag.hpp"
#include "service_bus/client.hpp"
#include "service_bus/worker_thread.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::bench {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Failing

// Put before every reason die() prints (e.g. "action_roundtrip: "); set at
// the top of main, before any thread can fail.
inline std::string die_prefix;

[[noreturn]] inline void die(std::string_view what) {
  fmt::print(stderr, "{}{}\n", die_prefix, what);
  std::exit(1);
}

// The started broker (or anything else), or the end of the program with
// "{what}: {error chain}".
template <class T>
T or_die(errors::Result<T> started, std::string_view what) {
  if (!started) die(fmt::format("{}: {}", what, started.error().chain()));
  return std::move(*started);
}

// Argument `i` as a whole number above 0, or `fallback` when it is absent;
// anything else ends the program.
inline int positional(int argc, char** argv, int i, int fallback) {
  if (argc <= i) return fallback;
  const int value = std::atoi(argv[i]);
  if (value <= 0) die(fmt::format("argument {} must be a whole number above 0", i));
  return value;
}

// ---------------------------------------------------------------------------
// Figures and endpoints

// The middle value, or the mean of the two middle values of an even count.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median round trip in microseconds of `calls` calls.
template <class Call>
double median_rtt_us(int calls, Call&& call) {
  std::vector<double> rtts;
  rtts.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    call();
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return median(std::move(rtts));
}

// The machine's load averages over 1, 5 and 15 minutes, for the figures.
inline std::string load_average() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "unknown";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

// A wildcard TCP bind endpoint made connectable on loopback.
inline std::string loopback(const std::string& bound) {
  const std::string any = "tcp://0.0.0.0:";
  return bound.starts_with(any) ? "tcp://127.0.0.1:" + bound.substr(any.size()) : bound;
}

inline std::string loopback(std::uint16_t port) { return fmt::format("tcp://127.0.0.1:{}", port); }

// A loopback port that was free a moment ago, for brokers that must name
// each other's endpoints before either binds. Never listened on, so it is
// released at once. On failure errno still tells why.
inline std::expected<std::uint16_t, std::string> free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::unexpected("socket for a free port failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int why = errno;
    ::close(fd);
    errno = why;
    return std::unexpected("bind for a free port failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------
// Brokers on loopback

// A message bus on loopback TCP only, every socket at `hwm`.
inline broker::BusConfig message_loopback_config(int hwm) {
  broker::BusConfig config;
  config.xsub_bind = "tcp://127.0.0.1:0";
  config.xpub_bind = "tcp://127.0.0.1:0";
  config.bind_aliases = false;
  config.snd_hwm = config.rcv_hwm = hwm;
  return config;
}

// A service broker on loopback TCP only.
inline broker::ServiceBusConfig service_loopback_config() {
  broker::ServiceBusConfig config;
  config.frontend_bind = "tcp://127.0.0.1:0";
  config.backend_bind = "tcp://127.0.0.1:0";
  config.bind_all = false;
  return config;
}

// An action broker on loopback TCP only.
inline broker::ActionBusConfig action_loopback_config() {
  broker::ActionBusConfig config;
  config.frontend_bind = "tcp://127.0.0.1:0";
  config.backend_bind = "tcp://127.0.0.1:0";
  config.bind_all = false;
  return config;
}

// ---------------------------------------------------------------------------
// Bare libzmq baselines

// Linger 0, the marks and immediate: how the message bus sets its sockets.
inline void set_bus_options(zmq::socket_t& s, int hwm) {
  s.set(zmq::sockopt::linger, 0);
  s.set(zmq::sockopt::sndhwm, hwm);
  s.set(zmq::sockopt::rcvhwm, hwm);
  s.set(zmq::sockopt::immediate, 1);
}

// XSUB/XPUB through zmq_proxy on a thread; stopped by shutting its context.
class BareProxy {
 public:
  explicit BareProxy(int hwm) : context_(std::make_unique<zmq::context_t>()) {
    zmq::socket_t xsub(*context_, zmq::socket_type::xsub);
    zmq::socket_t xpub(*context_, zmq::socket_type::xpub);
    set_bus_options(xsub, hwm);
    set_bus_options(xpub, hwm);
    xsub.bind("tcp://127.0.0.1:0");
    xpub.bind("tcp://127.0.0.1:0");
    xsub_ = xsub.get(zmq::sockopt::last_endpoint);
    xpub_ = xpub.get(zmq::sockopt::last_endpoint);
    thread_ = std::thread([xsub = std::move(xsub), xpub = std::move(xpub)]() mutable {
      zmq_proxy(xsub.handle(), xpub.handle(), nullptr);
    });
  }
  ~BareProxy() {
    context_->shutdown();
    thread_.join();
  }
  BareProxy(const BareProxy&) = delete;
  BareProxy& operator=(const BareProxy&) = delete;

  const std::string& xsub() const { return xsub_; }
  const std::string& xpub() const { return xpub_; }

 private:
  std::unique_ptr<zmq::context_t> context_;
  std::string xsub_;
  std::string xpub_;
  std::thread thread_;
};

// Linger 0, and the given marks unless they are the library's defaults (0).
inline void set_linger_and_marks(void* socket, int hwm) {
  const int zero = 0;
  zmq_setsockopt(socket, ZMQ_LINGER, &zero, sizeof zero);
  if (hwm == 0) return;
  zmq_setsockopt(socket, ZMQ_SNDHWM, &hwm, sizeof hwm);
  zmq_setsockopt(socket, ZMQ_RCVHWM, &hwm, sizeof hwm);
}

inline std::string bound_endpoint(void* socket) {
  char buf[256];
  size_t len = sizeof buf;
  zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, buf, &len);
  return buf;
}

// A ROUTER-DEALER zmq_proxy on a thread of its own, its sockets on a context
// of their own, steered to stop through `control` (an inproc endpoint that
// must differ between proxies alive at once). With `hwm` 0 the frontend and
// backend keep libzmq's default marks.
class BareServiceProxy {
 public:
  BareServiceProxy(int hwm, const std::string& control) {
    ctx_ = zmq_ctx_new();
    frontend_ = zmq_socket(ctx_, ZMQ_ROUTER);
    backend_ = zmq_socket(ctx_, ZMQ_DEALER);
    control_ = zmq_socket(ctx_, ZMQ_PAIR);
    control_peer_ = zmq_socket(ctx_, ZMQ_PAIR);
    for (void* s : {frontend_, backend_}) set_linger_and_marks(s, hwm);
    for (void* s : {control_, control_peer_}) set_linger_and_marks(s, 0);
    zmq_bind(frontend_, "tcp://127.0.0.1:0");
    zmq_bind(backend_, "tcp://127.0.0.1:0");
    zmq_bind(control_, control.c_str());
    zmq_connect(control_peer_, control.c_str());
    frontend_ep_ = bound_endpoint(frontend_);
    backend_ep_ = bound_endpoint(backend_);
    proxy_ = std::thread([this] { zmq_proxy_steerable(frontend_, backend_, nullptr, control_); });
  }
  ~BareServiceProxy() {
    zmq_send(control_peer_, "TERMINATE", 9, 0);
    proxy_.join();
    for (void* s : {frontend_, backend_, control_, control_peer_}) zmq_close(s);
    zmq_ctx_term(ctx_);
  }
  BareServiceProxy(const BareServiceProxy&) = delete;
  BareServiceProxy& operator=(const BareServiceProxy&) = delete;

  const std::string& frontend() const { return frontend_ep_; }
  const std::string& backend() const { return backend_ep_; }

 private:
  void* ctx_;
  void* frontend_;
  void* backend_;
  void* control_;
  void* control_peer_;
  std::string frontend_ep_;
  std::string backend_ep_;
  std::thread proxy_;
};

// A REP worker on a context of its own that sends every request back, until
// `stop`; it looks at `stop` at least every `poll_ms`.
inline void run_bare_echo_worker(const std::string& backend, int hwm, int poll_ms, const std::atomic<bool>& stop) {
  void* wctx = zmq_ctx_new();
  void* rep = zmq_socket(wctx, ZMQ_REP);
  set_linger_and_marks(rep, hwm);
  zmq_connect(rep, backend.c_str());
  while (!stop.load(std::memory_order_relaxed)) {
    zmq_pollitem_t item{rep, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, poll_ms) <= 0) continue;
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    zmq_msg_recv(&msg, rep, 0);
    zmq_msg_send(&msg, rep, 0);
  }
  zmq_close(rep);
  zmq_ctx_term(wctx);
}

// ---------------------------------------------------------------------------
// Nodes

// A node with these options, waiting up to `wait` for its broker when given.
inline runtime::Node make_node(const std::string& name, runtime::NodeOptions options,
                               std::optional<std::chrono::seconds> wait = std::nullopt) {
  auto node = runtime::Node::with_options(name, std::move(options));
  if (!node) die("node: " + node.error().to_string());
  if (wait && !node->wait_for_broker(*wait)) die(name + ": no broker");
  return std::move(*node);
}

// Spins a node (its executor, or a "ws" node's own runtime) on a thread for
// as long as it lives. A stop requested before the spin begins still ends it.
class NodeSpinning {
 public:
  explicit NodeSpinning(runtime::Node& node) {
    auto flag = node.shutdown_handle();
    if (!flag) die("shutdown handle: " + flag.error().to_string());
    running_ = std::move(*flag);
    thread_ = std::thread([&node] { (void)node.spin(); });
  }
  ~NodeSpinning() {
    running_->request_stop();
    thread_.join();
  }
  NodeSpinning(const NodeSpinning&) = delete;
  NodeSpinning& operator=(const NodeSpinning&) = delete;

 private:
  std::shared_ptr<runtime::RunFlag> running_;
  std::thread thread_;
};

// Messages per second from the first to the last of `count` received.
struct Arrivals {
  std::atomic<std::uint64_t> received{0};
  Clock::time_point first;
  Clock::time_point last;

  void note(std::uint64_t count) {
    const std::uint64_t n = received.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1) first = Clock::now();
    if (n == count) last = Clock::now();
  }
  bool done(std::uint64_t count) const { return received.load(std::memory_order_acquire) >= count; }
  double rate(std::uint64_t count) const {
    const double seconds = std::chrono::duration<double>(last - first).count();
    return seconds > 0 ? static_cast<double>(count - 1) / seconds : 0;
  }
};

// The options of the node benchmarks, over the defaults each one gives:
//   [--rounds N] [--messages N] [--size BYTES] [--calls N] [--threads N]
struct NodeBenchArgs {
  int rounds = 5;
  std::uint64_t messages = 200000;
  std::size_t size = 64;
  int calls = 4000;
  int threads = 1;
};

inline NodeBenchArgs parse_node_bench_args(int argc, char** argv, NodeBenchArgs args) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--rounds") args.rounds = std::max(1, std::atoi(v));
    if (a == "--messages") args.messages = std::max<std::uint64_t>(2, std::strtoull(v, nullptr, 10));
    if (a == "--size") args.size = std::strtoull(v, nullptr, 10);
    if (a == "--calls") args.calls = std::max(1, std::atoi(v));
    if (a == "--threads") args.threads = std::max(1, std::atoi(v));
  }
  return args;
}

// ---------------------------------------------------------------------------
// Message throughput: one publisher, one subscriber

//   [--repeat N] [--hwm N] [--client-hwm N] [--verbose] [count] [size...]
struct ThroughputArgs {
  std::uint64_t count = 200000;
  std::vector<std::size_t> sizes;
  int repeat = 3;
  int hwm = 8;            // the bus or proxy sockets' marks: the bus default
  int client_hwm = 1000;  // the publisher's and subscriber's: ZeroMQ's default
  bool verbose = false;   // print every run
};

inline ThroughputArgs parse_throughput_args(int argc, char** argv) {
  ThroughputArgs args;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--verbose") {
      args.verbose = true;
      continue;
    }
    if ((a == "--repeat" || a == "--hwm" || a == "--client-hwm") && i + 1 < argc) {
      (a == "--repeat" ? args.repeat : a == "--hwm" ? args.hwm : args.client_hwm) = std::atoi(argv[++i]);
    } else {
      positional.push_back(a);
    }
  }
  if (!positional.empty()) args.count = std::strtoull(positional[0].c_str(), nullptr, 10);
  for (std::size_t i = 1; i < positional.size(); ++i) {
    args.sizes.push_back(std::strtoull(positional[i].c_str(), nullptr, 10));
  }
  if (args.sizes.empty()) args.sizes = {64, 1024, 65536};
  if (args.count < 2) args.count = 2;
  if (args.repeat < 1) args.repeat = 1;
  return args;
}

struct ThroughputRun {
  double rate = 0;  // messages per second
  bool ok = false;
};

// Publishes at `xsub` without pause until the subscriber at `xpub` has
// `count` messages; the rate counts from the first to the last received.
// A SUB socket on `xpub` with linger 0, both marks `hwm`, a receive time-out
// and one subscription.
inline zmq::socket_t bench_subscriber(zmq::context_t& context, const std::string& xpub, int hwm, int rcvtimeo_ms,
                                      const std::string& prefix) {
  zmq::socket_t sub(context, zmq::socket_type::sub);
  sub.set(zmq::sockopt::linger, 0);
  sub.set(zmq::sockopt::sndhwm, hwm);
  sub.set(zmq::sockopt::rcvhwm, hwm);
  sub.set(zmq::sockopt::rcvtimeo, rcvtimeo_ms);
  sub.set(zmq::sockopt::subscribe, prefix);
  sub.connect(xpub);
  return sub;
}

inline ThroughputRun measure_throughput(const std::string& xsub, const std::string& xpub, std::uint64_t count,
                                        std::size_t size, int hwm) {
  auto context = std::make_shared<zmq::context_t>();
  zmq::socket_t sub = bench_subscriber(*context, xpub, hwm, 10000, "");
  auto publisher = message_bus::Publisher::with_zmq_hwm(context, xsub, hwm, hwm);
  if (!publisher) return {};

  std::atomic<bool> done{false};
  ThroughputRun run;
  std::thread receiver([&] {
    zmq::message_t frame;
    Clock::time_point first;
    std::uint64_t received = 0;
    while (received < count) {
      if (zmq_msg_recv(frame.handle(), sub.handle(), 0) < 0) break;  // 10 s without a message
      if (frame.more()) continue;  // the topic frame
      if (received++ == 0) first = Clock::now();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
    if (received == count && seconds > 0) run = {static_cast<double>(count - 1) / seconds, true};
    done.store(true);
  });
  const std::string payload(size, 'x');
  while (!done.load(std::memory_order_relaxed)) (void)publisher->publish("/bench/topic", payload);
  receiver.join();
  return run;
}

// ---------------------------------------------------------------------------
// Timed service calls, many callers at once

// One blocking call.
using Caller = std::function<void()>;

struct CallResult {
  double calls_per_sec = 0;
  double median_us = 0;
  double p99_us = 0;
};

// The round trips of one broker setup, gathered over several segments.
struct CallSamples {
  std::vector<double> rtts_us;
  double seconds = 0;

  CallResult result() {
    std::sort(rtts_us.begin(), rtts_us.end());
    return {static_cast<double>(rtts_us.size()) / seconds, rtts_us[rtts_us.size() / 2],
            rtts_us[std::min(rtts_us.size() - 1, rtts_us.size() * 99 / 100)]};
  }
};

// One thread per caller, each making `calls` timed calls; all start together.
inline void run_segment(std::vector<Caller>& callers, int calls, CallSamples& samples) {
  const std::size_t n = callers.size();
  std::vector<std::vector<double>> rtts(n);
  std::atomic<std::size_t> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < n; ++c) {
    threads.emplace_back([&, c] {
      rtts[c].reserve(calls);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < calls; ++i) {
        const auto t0 = Clock::now();
        callers[c]();
        rtts[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  while (ready.load() < n) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  samples.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& r : rtts) samples.rtts_us.insert(samples.rtts_us.end(), r.begin(), r.end());
}

// `calls` untimed calls of each caller in turn.
inline void warm_up(std::vector<Caller>& callers, int calls) {
  for (auto& call : callers) {
    for (int i = 0; i < calls; ++i) call();
  }
}

// `count` worker threads serving "bench" at `backend`, each sending back
// what it is asked.
inline void spawn_echo_workers(std::vector<service_bus::WorkerThread>& into, int count, const std::string& backend) {
  for (int w = 0; w < count; ++w) {
    into.push_back(service_bus::WorkerThread::spawn_service("bench", loopback(backend),
                                                           [](std::string_view in) { return std::string(in); }));
  }
}

// A client at `frontend` on a context of its own, with the service bus's
// marks (4/4), to be shared by a caller.
inline std::shared_ptr<service_bus::ServiceClient> shared_client(const std::string& frontend) {
  auto client =
      service_bus::ServiceClient::with_context_hwm(std::make_shared<zmq::context_t>(), loopback(frontend), 4, 4);
  if (!client) die("client: " + client.error().to_string());
  return std::make_shared<service_bus::ServiceClient>(std::move(*client));
}

// Runs the setups side by side: `warmup_calls` untimed calls of every
// caller, then `segments` rounds of `per_segment` timed calls per caller, the
// setups in turn and the first one changing each round, so that a busy spell
// of the machine hits them all alike. One result per setup, in their order.
inline std::vector<CallResult> run_alternating(const std::vector<std::vector<Caller>*>& setups, int per_segment,
                                               int segments, int warmup_calls) {
  const int n = static_cast<int>(setups.size());
  std::vector<CallSamples> samples(setups.size());
  for (auto* c : setups) warm_up(*c, warmup_calls);
  for (int s = 0; s < segments; ++s) {
    for (int k = 0; k < n; ++k) {
      const int which = (s + k) % n;
      run_segment(*setups[which], per_segment, samples[which]);
    }
  }
  std::vector<CallResult> results;
  for (auto& one : samples) results.push_back(one.result());
  return results;
}

inline void print_call_row(const char* name, const CallResult& r) {
  fmt::print("  {:<16} {:>10.0f} calls/s   median {:>7.1f} us   p99 {:>7.1f} us\n", name, r.calls_per_sec, r.median_us,
             r.p99_us);
}

// ---------------------------------------------------------------------------
// Action goal round trips

//   [goals=5000] [feedbacks=10] [window=1] [rounds=3]
struct ActionArgs {
  long goals = 5000;
  long feedbacks = 10;
  long window = 1;
  long rounds = 3;
};

// Positional argument `i`, a whole number above 0, or `fallback` if absent.
inline long positive_arg(int argc, char** argv, int i, long fallback) {
  if (argc <= i) return fallback;
  const long v = std::strtol(argv[i], nullptr, 10);
  if (v <= 0) die(std::string("bad argument: ") + argv[i]);
  return v;
}

inline ActionArgs parse_action_args(int argc, char** argv) {
  return {positive_arg(argc, argv, 1, 5000), positive_arg(argc, argv, 2, 10), positive_arg(argc, argv, 3, 1),
          positive_arg(argc, argv, 4, 3)};
}

// The marks of the action broker's sockets and of the benchmark's clients.
inline constexpr int kActionHwm = 8;

inline void set_int(zmq::socket_t& socket, int option, int value) {
  if (zmq_setsockopt(socket.handle(), option, &value, sizeof value) != 0) die(zmq_strerror(zmq_errno()));
}

inline zmq_helpers::Frames frames_of(std::initializer_list<std::string_view> parts) {
  zmq_helpers::Frames frames;
  for (std::string_view p : parts) frames.emplace_back(p.data(), p.size());
  return frames;
}

// An action server: answers every goal with `feedbacks` FEEDBACK and one RESULT.
class ActionWorker {
 public:
  // `heartbeat_flags` are the send flags of its heartbeats (ZMQ_DONTWAIT
  // where a broker may go first and a blocked heartbeat would never return).
  ActionWorker(zmq::context_t& context, const std::string& backend, std::string action, const std::string& identity,
               long feedbacks, int heartbeat_flags)
      : socket_(context, zmq::socket_type::dealer),
        action_(std::move(action)),
        feedbacks_(feedbacks),
        heartbeat_flags_(heartbeat_flags) {
    socket_.set(zmq::sockopt::routing_id, identity);
    set_int(socket_, ZMQ_LINGER, 0);
    set_int(socket_, ZMQ_SNDHWM, kActionHwm);
    set_int(socket_, ZMQ_RCVHWM, kActionHwm);
    set_int(socket_, ZMQ_IMMEDIATE, 1);
    socket_.connect(backend);
    thread_ = std::thread([this] { run(); });
  }
  ~ActionWorker() {
    stop_.store(true);
    thread_.join();
  }
  ActionWorker(const ActionWorker&) = delete;
  ActionWorker& operator=(const ActionWorker&) = delete;

 private:
  void run() {
    using zmq_helpers::view;
    auto ready = frames_of({"READY", action_});
    (void)zmq_helpers::send_multipart(socket_, ready);
    zmq_pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
    auto next_heartbeat = Clock::now();
    while (!stop_.load(std::memory_order_acquire)) {
      // The broker forgets a worker silent for 7.5 s.
      if (Clock::now() >= next_heartbeat) {
        auto heartbeat = frames_of({"HEARTBEAT", action_});
        (void)zmq_helpers::send_multipart(socket_, heartbeat, heartbeat_flags_);
        next_heartbeat = Clock::now() + std::chrono::seconds(1);
      }
      if (zmq_poll(&item, 1, 200) <= 0) continue;
      auto goal = zmq_helpers::recv_multipart(socket_, ZMQ_DONTWAIT);
      if (!goal || goal->size() != 5 || view((*goal)[3]) != "GOAL") continue;
      const std::string client(view((*goal)[0]));
      const std::string goal_id(view((*goal)[2]));
      for (long i = 0; i <= feedbacks_; ++i) {
        const bool last = i == feedbacks_;
        auto reply = frames_of({client, action_, goal_id, last ? "RESULT" : "FEEDBACK", last ? "done" : "progress"});
        if (!zmq_helpers::send_multipart(socket_, reply)) die("worker send failed");
      }
    }
  }

  zmq::socket_t socket_;
  std::string action_;
  long feedbacks_;
  int heartbeat_flags_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs `goals` round trips with `window` in flight; returns goals per second.
inline double drive_goals(action_bus::ActionClient& client, const std::string& action, const ActionArgs& args,
                          long goals) {
  const long replies_per_goal = args.feedbacks + 1;
  long sent = 0;
  long results = 0;
  const auto start = Clock::now();
  while (sent < std::min(args.window, goals)) {
    if (!client.submit_goal(action, "payload")) die("submit failed");
    ++sent;
  }
  long replies = 0;
  while (results < goals) {
    auto msg = client.recv_message(std::chrono::seconds(10));
    if (!msg) die("no reply within 10s: " + msg.error().to_string());
    ++replies;
    if (msg->kind != action_bus::ActionKind::Result) continue;
    if (msg->body != "done") die("unexpected result body: " + msg->body);
    ++results;
    if (sent < goals) {
      if (!client.submit_goal(action, "payload")) die("submit failed");
      ++sent;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (replies != goals * replies_per_goal) die("lost or extra replies");
  return static_cast<double>(goals) / seconds;
}

// One client and one worker, kept for every round; the client's side and the
// worker's may be different brokers (or a relay) on different contexts.
class ActionRig {
 public:
  ActionRig(const std::shared_ptr<zmq::context_t>& context, const std::string& frontend,
            const std::shared_ptr<zmq::context_t>& worker_context, const std::string& backend,
            const std::string& action, const std::string& worker, int heartbeat_flags, const ActionArgs& args)
      : worker_(*worker_context, backend, action, worker, args.feedbacks, heartbeat_flags),
        action_(action),
        args_(args) {
    auto client = action_bus::ActionClient::with_context_hwm(context, frontend, kActionHwm, kActionHwm);
    if (!client) die("client: " + client.error().to_string());
    client_ = std::move(*client);
    warm_up();
    drive_goals(*client_, action_, args, std::min(args.goals, 200L));
  }

  double measure() { return drive_goals(*client_, action_, args_, args_.goals); }

 private:
  // Until the middle knows the worker (or, across a federation, the route to
  // it) a goal waits (broker: for its next tick) or is dropped (relay); so
  // goals are sent until one comes back.
  void warm_up() {
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (!client_->submit_goal(action_, "payload")) die("submit failed");
      for (;;) {
        auto msg = client_->recv_message(std::chrono::seconds(3));
        if (!msg) break;
        if (msg->kind == action_bus::ActionKind::Result) {
          // A goal sent in an earlier attempt may still come back.
          while (client_->recv_message(std::chrono::milliseconds(100))) {
          }
          return;
        }
      }
    }
    die("the worker never answered");
  }

  ActionWorker worker_;
  std::string action_;
  ActionArgs args_;
  std::unique_ptr<action_bus::ActionClient> client_;
};

}  // namespace korvane::bench
