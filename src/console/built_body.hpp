// A response body kept with the key it was built from: while callers bring
// the same key, they share the one body instead of building their own. The
// key holds the shared views the body was made of, so a later view at a
// reused address can never pass for the old one. Concurrent callers with a
// new key wait for one build; callers of the held key only share a lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace korvane::console {

template <class Key>
class BuiltBody {
 public:
  template <class Build>
  std::shared_ptr<const std::string> get(Key key, Build build) {
    if (auto held = find_shared(key)) return held;
    std::lock_guard lock(mutex_);
    if (!body_ || !(*key_ == key)) {
      body_ = std::make_shared<const std::string>(build(key));
      key_ = std::move(key);
    }
    return body_;
  }

  // The body held for `key`, or null; never builds, nor waits for a build.
  std::shared_ptr<const std::string> find(const Key& key) const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    return lock ? held_for(key) : nullptr;
  }

 private:
  std::shared_ptr<const std::string> find_shared(const Key& key) const {
    std::shared_lock lock(mutex_);
    return held_for(key);
  }
  std::shared_ptr<const std::string> held_for(const Key& key) const {
    return body_ && *key_ == key ? body_ : nullptr;
  }

  mutable std::shared_mutex mutex_;
  std::optional<Key> key_;
  std::shared_ptr<const std::string> body_;
};

}  // namespace korvane::console
