// The replies on their way from handlers to the broker. Handlers queue them
// on any thread (reply_queue.hpp); the thread that runs the executor's round
// moves them here and sends what the sockets take without waiting.
//
// A reply that its socket cannot take yet (the broker is slow and the pipe
// is full) stays, and so does every later reply for that socket, in order:
// the round tries again in each round and polls the socket for room
// meanwhile, so nothing waits inside a round. Only a reply whose broker is
// gone is dropped, once it has waited kReplyWithoutBrokerBound; a reply for
// a worker that was removed is dropped at once, silently.
#pragma once

#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>
#include <zmq.hpp>

#include "runtime/registrations.hpp"
#include "runtime/reply_queue.hpp"
#include "runtime/socket_watch.hpp"
#include "runtime/timers.hpp"

namespace korvane::runtime {

class ReplyOutbox {
 public:
  // Sends the replies held so far, then everything queued since, each
  // through the worker that received its request; every socket sent on is
  // told to `watch`.
  void flush(Registrations& registrations, ReplyReceiver& queued, Instant now, SocketWatch& watch);

  // The watch keys of the sockets on which a reply waits for room: the
  // round then waits for room on them too.
  const std::vector<std::uint64_t>& waiting_for_room() const { return full_; }

  // When the earliest reply held for a broker that is gone falls due to be
  // dropped: the round's poll wakes no later.
  std::optional<Instant> next_drop(Registrations& registrations);

 private:
  struct Held {
    ReplyMessage reply;
    Instant since;  // first refused
  };
  // Done: sent, or given up for good. Refused: the socket has no room yet.
  enum class Outcome { Done, Refused };
  // The worker a reply leaves through: the one that received its request.
  struct Route {
    WorkerSocket* worker = nullptr;
    const std::string* name = nullptr;
  };

  Route route_of(Registrations& registrations, const ReplyMessage& reply);
  Outcome try_send(Registrations& registrations, const ReplyMessage& reply, SocketWatch& watch);
  void drop_stale(Registrations& registrations, Instant now);

  std::deque<Held> held_;
  // The sockets (by watch key) that refused a reply in the last flush, so
  // that no later reply overtakes the one held for them.
  std::vector<std::uint64_t> full_;
  // The index of each worker by its watch key, as of the registration
  // list's generation `routes_of`.
  std::unordered_map<std::uint64_t, std::size_t> workers_;
  std::uint64_t routes_of_ = ~std::uint64_t{0};
};

}  // namespace korvane::runtime
