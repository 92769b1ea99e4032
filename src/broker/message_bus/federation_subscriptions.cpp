/*
 * Each walk starts at the root and lets the next byte of the topic pick the one edge that can
 * match, so adding, removing and matching follow a single path. Adding splits an edge where a new
 * prefix leaves it, and removing folds the pieces together again, so no chain of nodes without
 * subscriptions builds up. Freed slots are reused through a free list. Nothing here locks, so
 * calls must not overlap when one of them changes the set.
 */
#include "broker/message_bus/federation_subscriptions.hpp"

#include <algorithm>

namespace korvane::broker::message_bus {
namespace {

std::size_t common_prefix_length(std::string_view a, std::string_view b) {
  const auto [end_a, end_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  (void)end_b;
  return static_cast<std::size_t>(end_a - a.begin());
}

// Unsigned, because child lists are keyed and sorted by unsigned bytes; a plain char may be
// negative from 0x80 up.
unsigned char byte_at(std::string_view text, std::size_t pos) { return static_cast<unsigned char>(text[pos]); }

}  // namespace

// The root must be the first node made, since kRoot is index 0. It is never freed, even when the
// set is empty.
SubscriptionSet::SubscriptionSet() { nodes_.emplace_back(); }

SubscriptionSet::Index SubscriptionSet::child(Index node, unsigned char first) const {
  const auto& children = nodes_[node].children;
  const auto it = std::lower_bound(children.begin(), children.end(), first,
                                   [](const auto& entry, unsigned char b) { return entry.first < b; });
  return it != children.end() && it->first == first ? it->second : kNone;
}

void SubscriptionSet::set_child(Index node, unsigned char first, Index to) {
  auto& children = nodes_[node].children;
  const auto it = std::lower_bound(children.begin(), children.end(), first,
                                   [](const auto& entry, unsigned char b) { return entry.first < b; });
  if (it != children.end() && it->first == first) {
    // Taken when an edge is split: the new middle node begins with the same byte and takes the old
    // child's place.
    it->second = to;
  } else {
    children.insert(it, {first, to});
  }
}

void SubscriptionSet::drop_child(Index node, unsigned char first) {
  auto& children = nodes_[node].children;
  std::erase_if(children, [first](const auto& entry) { return entry.first == first; });
}

SubscriptionSet::Index SubscriptionSet::make_node(std::string label, bool held) {
  Index node;
  if (!free_.empty()) {
    node = free_.back();
    free_.pop_back();
  } else {
    node = static_cast<Index>(nodes_.size());
    // This may move the whole vector, so no reference to a node may be held across a call of
    // make_node.
    nodes_.emplace_back();
  }
  nodes_[node].label = std::move(label);
  nodes_[node].held = held;
  return node;
}

void SubscriptionSet::free_node(Index node) {
  // Swapped out rather than cleared, so that a freed node keeps no memory.
  Node{}.children.swap(nodes_[node].children);
  std::string{}.swap(nodes_[node].label);
  nodes_[node].held = false;
  free_.push_back(node);
}

// The node keeps its index and first byte, so its parent's entry stays right: "ab" with the only
// child "cd" becomes "abcd". The caller must make sure that there is exactly one child and that
// the node is not held, or a subscription would be lost.
void SubscriptionSet::merge_with_only_child(Index node) {
  const Index only = nodes_[node].children.front().second;
  nodes_[node].label += nodes_[only].label;
  nodes_[node].held = nodes_[only].held;
  nodes_[node].children = std::move(nodes_[only].children);
  free_node(only);
}

// With "/abc" held, adding "/abd" shares 3 bytes: a middle node "/ab" is made, the old node
// shrinks to "c", and the next turn hangs a leaf "d" beside it.
bool SubscriptionSet::add(std::string_view topic) {
  Index node = kRoot;
  std::size_t pos = 0;
  while (pos < topic.size()) {
    const std::string_view rest = topic.substr(pos);
    const Index next = child(node, byte_at(rest, 0));
    if (next == kNone) {
      const Index leaf = make_node(std::string(rest), true);
      set_child(node, byte_at(rest, 0), leaf);
      ++size_;
      return true;
    }
    // At least 1, as the child was found by its first byte, so each turn moves on.
    const std::size_t common = common_prefix_length(nodes_[next].label, rest);
    if (common < nodes_[next].label.size()) {
      // The topic leaves or ends inside this edge: split it where it does.
      const Index middle = make_node(nodes_[next].label.substr(0, common), false);
      nodes_[next].label.erase(0, common);
      nodes_[middle].children.emplace_back(static_cast<unsigned char>(nodes_[next].label.front()), next);
      set_child(node, byte_at(rest, 0), middle);
      node = middle;
    } else {
      node = next;
    }
    pos += common;
  }
  // The topic ends exactly at this node: an older one, a middle just made, or the root for an
  // empty topic. Duplicates are not counted, so one remove undoes any number of adds.
  if (nodes_[node].held) return false;
  nodes_[node].held = true;
  ++size_;
  return true;
}

bool SubscriptionSet::remove(std::string_view topic) {
  Index parent = kNone;
  Index node = kRoot;
  std::size_t pos = 0;
  while (pos < topic.size()) {
    const std::string_view rest = topic.substr(pos);
    const Index next = child(node, byte_at(rest, 0));
    if (next == kNone || !rest.starts_with(nodes_[next].label)) return false;
    parent = node;
    node = next;
    pos += nodes_[next].label.size();
  }
  if (!nodes_[node].held) return false;
  nodes_[node].held = false;
  --size_;
  if (node == kRoot) return true;

  // Keep the tree compressed: no node without a subscription has fewer
  // than two children, the root aside.
  const std::size_t children = nodes_[node].children.size();
  if (children == 1) {
    merge_with_only_child(node);
  } else if (children == 0) {
    drop_child(parent, static_cast<unsigned char>(nodes_[node].label.front()));
    free_node(node);
    // Losing a leaf can leave the parent with one child: removing "/abd" from the example in add
    // leaves "/ab" with only "c", which folds back to "/abc".
    if (parent != kRoot && !nodes_[parent].held && nodes_[parent].children.size() == 1) {
      merge_with_only_child(parent);
    }
  }
  return true;
}

bool SubscriptionSet::covers(std::string_view topic) const {
  Index node = kRoot;
  std::size_t pos = 0;
  for (;;) {
    // Tested before the end of the topic, so that a subscription equal to the topic counts too.
    if (nodes_[node].held) return true;
    if (pos == topic.size()) return false;
    const std::string_view rest = topic.substr(pos);
    const Index next = child(node, byte_at(rest, 0));
    if (next == kNone || !rest.starts_with(nodes_[next].label)) return false;
    node = next;
    pos += nodes_[next].label.size();
  }
}

}  // namespace korvane::broker::message_bus
