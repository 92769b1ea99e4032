// Which subscription callbacks a message runs: those of the exact topic,
// in subscription order, then those of every shorter non-empty key that is
// a byte prefix of the topic, unless made for their exact topic alone. Each
// callback object runs once per message, however many of its keys match.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/callback_group.hpp"
#include "runtime/handlers.hpp"

namespace korvane::runtime {

// Which messages a subscription takes: those whose topic begins with its
// own, or (a one-message wait) those of exactly its topic.
enum class TopicMatch { Prefix, Exact };

struct SubscriptionCallback {
  TopicCallback callback;
  CallbackGroup group;
  std::uint64_t id = 0;
  TopicMatch match = TopicMatch::Prefix;
};

// Looked up by the received topic's bytes as they are, without a copy.
struct TopicHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view topic) const noexcept { return std::hash<std::string_view>{}(topic); }
};

using TopicCallbackMap = std::unordered_map<std::string, std::vector<SubscriptionCallback>, TopicHash, std::equal_to<>>;

void for_each_matching_callback(std::string_view topic, const TopicCallbackMap& map,
                                const std::function<void(const SubscriptionCallback&)>& visit);

}  // namespace korvane::runtime
