// Error: a chain of context messages around an underlying cause, as broker
// start-up, binding and configuration report failures. message() is the
// outermost text (what Python and the command line show); chain() joins every
// level with ": " for texts that embed the whole cause.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "errors/bus_error.hpp"

namespace korvane::errors {

class Error {
 public:
  explicit Error(std::string message) { levels_.push_back(std::move(message)); }
  static Error from(const BusError& cause) { return Error(cause.to_string()); }
  static Error from_zmq(int errnum) { return from(BusError::zmq(errnum)); }
  static Error from_system(const std::error_code& ec) { return Error(ec.message()); }

  // Wraps this error in one more level of context.
  Error context(std::string outer) && {
    levels_.insert(levels_.begin(), std::move(outer));
    return std::move(*this);
  }

  const std::string& message() const { return levels_.front(); }
  std::string chain() const;
  // Outermost first; the last element is the underlying cause.
  const std::vector<std::string>& levels() const { return levels_; }

 private:
  std::vector<std::string> levels_;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace korvane::errors
