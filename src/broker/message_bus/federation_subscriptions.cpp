#include "broker/message_bus/federation_subscriptions.hpp"

namespace korvane::broker::message_bus {

bool SubscriptionSet::add(std::string_view topic) { return prefixes_.emplace(topic).second; }

bool SubscriptionSet::remove(std::string_view topic) {
  const auto it = prefixes_.find(topic);
  if (it == prefixes_.end()) return false;
  prefixes_.erase(it);
  return true;
}

bool SubscriptionSet::covers(std::string_view topic) const {
  if (prefixes_.empty()) return false;
  if (prefixes_.contains(std::string_view{}) || prefixes_.contains(topic)) return true;
  for (const auto& prefix : prefixes_) {
    if (topic.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace korvane::broker::message_bus
