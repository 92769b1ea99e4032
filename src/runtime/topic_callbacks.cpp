#include "runtime/topic_callbacks.hpp"

#include <algorithm>
#include <array>

namespace korvane::runtime {
namespace {

// The callback objects one message has run so far. A message matches few
// callbacks: a flat list on the stack, spilling to the heap only past that.
class Seen {
 public:
  // False when `identity` was seen already.
  bool insert(const void* identity) {
    const void* const* begin = inline_.data();
    const void* const* end = begin + std::min(count_, inline_.size());
    if (std::find(begin, end, identity) != end) return false;
    if (std::find(spilled_.begin(), spilled_.end(), identity) != spilled_.end()) return false;
    if (count_ < inline_.size()) {
      inline_[count_] = identity;
    } else {
      spilled_.push_back(identity);
    }
    ++count_;
    return true;
  }

 private:
  std::array<const void*, 16> inline_{};
  std::size_t count_ = 0;
  std::vector<const void*> spilled_;
};

}  // namespace

void for_each_matching_callback(std::string_view topic, const TopicCallbackMap& map,
                                const std::function<void(const SubscriptionCallback&)>& visit) {
  if (map.empty()) return;
  Seen seen;
  const auto visit_list = [&](const std::vector<SubscriptionCallback>& list, bool exact) {
    for (const auto& entry : list) {
      if ((exact || entry.match == TopicMatch::Prefix) && seen.insert(entry.callback.get())) visit(entry);
    }
  };
  if (auto exact = map.find(topic); exact != map.end()) visit_list(exact->second, true);
  for (const auto& [prefix, list] : map) {
    if (prefix.empty() || prefix.size() >= topic.size()) continue;
    if (topic.compare(0, prefix.size(), prefix) == 0) visit_list(list, false);
  }
}

}  // namespace korvane::runtime
