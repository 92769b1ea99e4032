#include "runtime/socket_watch.hpp"

#include <sys/epoll.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>

#include "common/log.hpp"
#include "common/time.hpp"
#include "runtime/callback_batch.hpp"
#include "runtime/reply_queue.hpp"

namespace korvane::runtime {
namespace {

constexpr std::string_view kLogSocketWatch = "korvane::runtime::executor";

// What an epoll event names: the wake-up, or a registration's socket or
// monitor by its watch key (never 0).
constexpr std::uint64_t kWakerTag = 0;
std::uint64_t tag_of(std::uint64_t key, bool monitor) { return key << 1 | (monitor ? 1 : 0); }

int descriptor_of(void* socket) {
  int fd = -1;
  std::size_t size = sizeof fd;
  if (zmq_getsockopt(socket, ZMQ_FD, &fd, &size) != 0) return -1;
  return fd;
}

// The socket's events, which also takes the signal of its descriptor; none
// when the socket cannot say (its context is ending).
int events_of(void* socket) {
  for (;;) {
    int events = 0;
    std::size_t size = sizeof events;
    if (zmq_getsockopt(socket, ZMQ_EVENTS, &events, &size) == 0) return events;
    if (zmq_errno() != EINTR) return 0;
  }
}

bool watch_descriptor(int epoll_fd, int fd, std::uint64_t tag) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = tag;
  return fd >= 0 && epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

using Events = std::array<epoll_event, 256>;

// Events until `deadline`; an interrupted wait goes on.
int wait_until(int epoll_fd, Events& events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that a wait never ends before its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
    const int count = epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
    if (count >= 0 || errno != EINTR) return count;
  }
}

// A thread whose batch of callbacks holds something between them (the
// interpreter lock) looks without waiting first, and gives it back only when
// it must sleep: taking it again may cost a switch interval.
int wait_events(int epoll_fd, Events& events, std::chrono::steady_clock::time_point deadline) {
  if (deadline > std::chrono::steady_clock::now() && CallbackBatch::holds()) {
    if (const int count = wait_until(epoll_fd, events, {}); count != 0) return count;
    CallbackBatch::pause();
  }
  return wait_until(epoll_fd, events, deadline);
}

}  // namespace

SocketWatch::SocketWatch() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

SocketWatch::~SocketWatch() { ::close(epoll_fd_); }

void SocketWatch::follow(Registrations& registrations) {
  if (registrations.generation() == generation_) return;
  generation_ = registrations.generation();
  std::unordered_map<std::uint64_t, Slot> next;
  next.reserve(registrations.size());
  std::vector<std::uint64_t> added;
  for (std::size_t i = 0; i < registrations.size(); ++i) {
    Registration& registration = registrations[i];
    const std::uint64_t key = watch_key_of(registration);
    if (auto it = slots_.find(key); it != slots_.end()) {
      it->second.index = i;
      next.emplace(key, it->second);
      slots_.erase(it);
      continue;
    }
    Slot slot;
    slot.index = i;
    slot.socket = socket_of(registration).handle();
    slot.socket_fd = descriptor_of(slot.socket);
    if (WorkerSocket* worker = worker_socket_of(registration)) {
      slot.monitor = worker->monitor.handle();
      slot.monitor_fd = descriptor_of(slot.monitor);
    }
    next.emplace(key, slot);
    added.push_back(key);
  }
  // What is left went. Its descriptors leave the set before any new one
  // joins it: a socket closed already may have handed its number on to one
  // of them. Removing a descriptor that is closed fails, harmlessly.
  for (const auto& [key, slot] : slots_) {
    if (slot.socket_fd >= 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, slot.socket_fd, nullptr);
    if (slot.monitor_fd >= 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, slot.monitor_fd, nullptr);
  }
  slots_ = std::move(next);
  std::erase_if(always_, [&](std::uint64_t key) { return !slots_.contains(key); });
  for (std::uint64_t key : added) add(key, slots_.at(key));
}

void SocketWatch::add(std::uint64_t key, Slot& slot) {
  const bool watched = watch_descriptor(epoll_fd_, slot.socket_fd, tag_of(key, false)) &&
                       (!slot.monitor || watch_descriptor(epoll_fd_, slot.monitor_fd, tag_of(key, true)));
  if (!watched) {
    // Looked at before every wait instead, as a poll of every socket would.
    KORVANE_ERROR(kLogSocketWatch, "socket watch: {}; the socket is asked at every round",
                  std::error_code(errno, std::generic_category()).message());
    always_.push_back(key);
  }
  // A new socket may hold messages or connection events already.
  look_at(key, slot, true);
}

void SocketWatch::look_at(std::uint64_t key, Slot& slot, bool monitor_too) {
  slot.monitor_look = slot.monitor_look || (monitor_too && slot.monitor);
  if (slot.looked_at) return;
  slot.looked_at = true;
  look_.push_back(key);
}

void SocketWatch::used(std::uint64_t key) {
  if (auto it = slots_.find(key); it != slots_.end()) look_at(key, it->second, false);
}

void SocketWatch::used_all() {
  for (auto& [key, slot] : slots_) look_at(key, slot, false);
}

void SocketWatch::ask(const Slot& slot, bool monitor, Ready& ready) const {
  if (monitor) {
    if (events_of(slot.monitor) & ZMQ_POLLIN) ready.monitors.push_back(slot.index);
  } else if (events_of(slot.socket) & ZMQ_POLLIN) {
    ready.sockets.push_back(slot.index);
  }
}

void SocketWatch::wait(const Waker& waker, std::span<const std::uint64_t> want_room, std::int64_t wait_ms,
                       Ready& ready) {
  ready.sockets.clear();
  ready.monitors.clear();
  ready.woken = false;
  if (!waker_added_) waker_added_ = watch_descriptor(epoll_fd_, waker.fd(), kWakerTag);
  for (std::uint64_t key : always_) {
    const Slot& slot = slots_.at(key);
    ask(slot, false, ready);
    if (slot.monitor) ask(slot, true, ready);
  }
  for (std::uint64_t key : look_) {
    auto it = slots_.find(key);
    if (it == slots_.end()) continue;
    Slot& slot = it->second;
    ask(slot, false, ready);
    if (slot.monitor_look) ask(slot, true, ready);
    slot.looked_at = slot.monitor_look = false;
  }
  look_.clear();
  bool at_once = false;
  for (std::uint64_t key : want_room) {
    auto it = slots_.find(key);
    if (it == slots_.end()) continue;
    // Asking took the signal of a message that came meanwhile as well.
    const int events = events_of(it->second.socket);
    if (events & ZMQ_POLLIN) ready.sockets.push_back(it->second.index);
    if (events & ZMQ_POLLOUT) at_once = true;
  }
  at_once = at_once || !ready.sockets.empty() || !ready.monitors.empty();

  Events events;
  const auto deadline = common::saturating_add(std::chrono::steady_clock::now(),
                                               std::chrono::milliseconds(at_once ? 0 : std::max<std::int64_t>(wait_ms, 0)));
  const int count = wait_events(epoll_fd_, events, deadline);
  for (int i = 0; i < count; ++i) {
    const std::uint64_t tag = events[i].data.u64;
    if (tag == kWakerTag) {
      waker.drain();
      ready.woken = true;
      continue;
    }
    auto it = slots_.find(tag >> 1);
    if (it != slots_.end()) ask(it->second, (tag & 1) != 0, ready);
  }
  for (auto* list : {&ready.sockets, &ready.monitors}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
}

}  // namespace korvane::runtime
