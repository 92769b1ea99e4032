// The subscriptions a federated message bus knows: the topic prefixes held by
// the subscribers of its XPUB socket, local ones and the link SUB sockets of
// peers alike. A message is passed on to the peers only when one of them is
// a byte prefix of its topic, the empty prefix covering every topic.
//
// Subscriptions come from the network, so the set may hold very many of
// them; the check each publication makes costs what the topic's length
// costs, not what the set's size does. The prefixes are kept in a radix
// tree: each node carries the bytes from its parent to itself and marks
// whether a subscription ends there. The nodes live in one vector and refer
// to each other by index, so that no depth of the tree recurses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::broker::message_bus {

class SubscriptionSet {
 public:
  SubscriptionSet();

  // Both return whether the set changed: only a change is mirrored to the
  // peers, which stops a subscription that comes back from spreading again.
  bool add(std::string_view topic);
  bool remove(std::string_view topic);

  // Whether some subscription is a byte prefix of the topic: one walk down
  // the tree along the topic's bytes, which stops at the first subscription
  // it meets.
  bool covers(std::string_view topic) const;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

 private:
  using Index = std::uint32_t;
  static constexpr Index kRoot = 0;
  static constexpr Index kNone = UINT32_MAX;

  struct Node {
    std::string label;  // the bytes from the parent to this node; empty only at the root
    bool held = false;  // a subscription ends here
    // Sorted by the first byte of each child's label, which no two share.
    std::vector<std::pair<unsigned char, Index>> children;
  };

  Index child(Index node, unsigned char first) const;
  void set_child(Index node, unsigned char first, Index to);
  void drop_child(Index node, unsigned char first);
  Index make_node(std::string label, bool held);
  void free_node(Index node);
  // Folds a node that holds no subscription into its only child.
  void merge_with_only_child(Index node);

  std::vector<Node> nodes_;
  std::vector<Index> free_;
  std::size_t size_ = 0;
};

}  // namespace korvane::broker::message_bus
