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
#include <vector>
#include <zmq.hpp>

#include "runtime/registrations.hpp"
#include "runtime/reply_queue.hpp"
#include "runtime/timers.hpp"

namespace korvane::runtime {

class ReplyOutbox {
 public:
  // Sends the replies held so far, then everything queued since, each
  // through the first worker of its name.
  void flush(std::vector<Registration>& registrations, ReplyReceiver& queued, Instant now);

  // Whether a reply waits for room on `socket`: the round then polls it for
  // writing too.
  bool waits_for_room(zmq::socket_ref socket) const;

  // When the earliest reply held for a broker that is gone falls due to be
  // dropped: the round's poll wakes no later.
  std::optional<Instant> next_drop(std::vector<Registration>& registrations) const;

 private:
  struct Held {
    ReplyMessage reply;
    Instant since;  // first refused
  };
  // Done: sent, or given up for good. Refused: the socket has no room yet.
  enum class Outcome { Done, Refused };

  Outcome try_send(std::vector<Registration>& registrations, const ReplyMessage& reply);
  void drop_stale(std::vector<Registration>& registrations, Instant now);

  std::deque<Held> held_;
  // The sockets that refused a reply in the last flush, so that no later
  // reply overtakes the one held for them.
  std::vector<void*> full_;
};

}  // namespace korvane::runtime
