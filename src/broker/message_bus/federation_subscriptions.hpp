// The subscriptions a federated message bus knows: the topic prefixes held by
// the subscribers of its XPUB socket, local ones and the link SUB sockets of
// peers alike. A message is passed on to the peers only when one of them is
// a byte prefix of its topic, the empty prefix covering every topic.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace korvane::broker::message_bus {

class SubscriptionSet {
 public:
  // Both return whether the set changed: only a change is mirrored to the
  // peers, which stops a subscription that comes back from spreading again.
  bool add(std::string_view topic);
  bool remove(std::string_view topic);

  // Looks up the empty prefix, then the topic itself, and only then scans
  // for a shorter prefix, so the common cases cost a hash lookup or two.
  bool covers(std::string_view topic) const;

  bool empty() const { return prefixes_.empty(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  std::unordered_set<std::string, Hash, std::equal_to<>> prefixes_;
};

}  // namespace korvane::broker::message_bus
