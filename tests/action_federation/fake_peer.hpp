// FakePeer: a peer broker played by hand, to check what a federated action
// broker puts on the wire. `router` stands where the broker's link connects
// (the peer's backend): it receives the link's frames after "fed/" + the
// broker's id, and what it sends to that identity arrives on the link.
// `dealer`, once attached, is the peer's own link into the broker's backend
// under "fed/" + the peer's id.
#pragma once

#include <memory>
#include <string>
#include <zmq.hpp>

#include "broker/bus_config.hpp"
#include "support/raw_peer.hpp"

namespace korvane::test_support {

class FakePeer {
 public:
  explicit FakePeer(std::string id);

  // The peer as the broker is configured with it.
  broker::ActionPeer as_peer() const { return {endpoint_, id_}; }
  void attach(const std::string& broker_backend);

  RawPeer& router() { return router_; }
  RawPeer& dealer() { return *dealer_; }
  void close_router() { router_.socket().close(); }

  void advertise(const std::string& action, const std::string& origin, const std::string& hops);
  void heartbeat(const std::string& action) { dealer_->send({"HEARTBEAT", action}); }
  void withdraw(const std::string& action) { dealer_->send({"DISCONNECT", action}); }

  // Returns once the broker has handled everything this peer's dealer sent
  // before: the broker answers an unknown cancel in the order it reads them.
  // Anything else arriving on the dealer meanwhile is discarded.
  bool barrier();

 private:
  std::string id_;
  std::shared_ptr<zmq::context_t> context_ = std::make_shared<zmq::context_t>();
  RawPeer router_{zmq::socket_type::router, context_};
  std::string endpoint_;
  std::unique_ptr<RawPeer> dealer_;
  int barriers_ = 0;
};

// The body of an error result: CODE, a zero byte, the action.
std::string error_body(const std::string& code, const std::string& action);

}  // namespace korvane::test_support
