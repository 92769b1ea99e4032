/*
 * Plays the peer's side with raw sockets: the ROUTER is bound on construction, while the DEALER
 * exists from attach() on, which must therefore precede advertise() and barrier().
 */
#include "fake_peer.hpp"

#include <utility>

namespace korvane::test_support {

FakePeer::FakePeer(std::string id) : id_(std::move(id)) { endpoint_ = loopback(router_.bind("tcp://127.0.0.1:0")); }

void FakePeer::attach(const std::string& broker_backend) {
  dealer_ = std::make_unique<RawPeer>(zmq::socket_type::dealer, context_, "fed/" + id_);
  dealer_->connect(broker_backend);
}

void FakePeer::advertise(const std::string& action, const std::string& origin, const std::string& hops) {
  dealer_->send({"READY_FED", action, origin, hops});
}

bool FakePeer::barrier() {
  // A fresh number per call keeps a late answer to an earlier barrier from matching.
  const std::string goal_id = "barrier-" + std::to_string(++barriers_);
  dealer_->send({"/barrier", goal_id, "CANCEL", "", ""});
  return dealer_
      ->recv_until([&](const RawFrames& f) { return f.size() == 5 && f[1] == goal_id; },
                   std::chrono::seconds(10))
      .has_value();
}

std::string error_body(const std::string& code, const std::string& action) {
  // The explicit count keeps the zero byte.
  return code + std::string(1, '\0') + action;
}

}  // namespace korvane::test_support
