// The callback group most executor tests register into.
#pragma once

#include "runtime/callback_group.hpp"

namespace korvane::test_support {

// A new mutually exclusive group: its callbacks never run at once.
inline runtime::CallbackGroup exclusive() {
  return runtime::CallbackGroup(runtime::CallbackGroupType::MutuallyExclusive);
}

}  // namespace korvane::test_support
