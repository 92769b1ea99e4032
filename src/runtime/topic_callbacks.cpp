#include "runtime/topic_callbacks.hpp"

#include <algorithm>

namespace korvane::runtime {

void for_each_matching_callback(std::string_view topic, const TopicCallbackMap& map,
                                const std::function<void(const SubscriptionCallback&)>& visit) {
  if (map.empty()) return;
  // A message matches few callbacks: a flat list beats a hash set here.
  std::vector<const void*> seen;
  const auto visit_list = [&](const std::vector<SubscriptionCallback>& list) {
    for (const auto& entry : list) {
      const void* identity = entry.callback.get();
      if (std::find(seen.begin(), seen.end(), identity) != seen.end()) continue;
      seen.push_back(identity);
      visit(entry);
    }
  };
  const std::string key(topic);
  if (auto exact = map.find(key); exact != map.end()) visit_list(exact->second);
  for (const auto& [prefix, list] : map) {
    if (prefix.empty() || prefix.size() >= topic.size()) continue;
    if (topic.compare(0, prefix.size(), prefix) == 0) visit_list(list);
  }
}

}  // namespace korvane::runtime
