/*
 * Builds bus errors, renders them as display or diagnostic text, and parses and builds error reply
 * bodies. The kind decides which of the shared fields carry meaning, so both renderers switch on
 * it and read just the fields that variant fills. Incoming bodies are matched against a small
 * table of code words whose entries point at the factories; a body that matches none yields
 * nullopt, which the caller must handle.
 */
#include "errors/bus_error.hpp"

#include <fmt/format.h>
#include <zmq.h>

#include <array>

#include "common/text.hpp"

namespace korvane::errors {

// Keeps the two pointers without copying the text, so they must point to strings that outlive the
// error and its copies.
BusError BusError::parameter_type_mismatch(std::string name, const char* expected, const char* got) {
  BusError e{BusErrorKind::ParameterTypeMismatch, std::move(name)};
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

BusError BusError::zmq(int errnum) {
  BusError e{BusErrorKind::Zmq, {}};
  e.zmq_errno_ = errnum;
  return e;
}

// Reads the calling thread's error number, so call it straight after the failure, before another
// ZeroMQ call can replace the number.
BusError BusError::last_zmq() { return zmq(::zmq_errno()); }

bool BusError::operator==(const BusError& other) const {
  // Wrapping one side in a string_view makes == compare characters; two bare pointers would
  // compare addresses.
  return kind_ == other.kind_ && text_ == other.text_ && std::string_view(expected_) == other.expected_ &&
         std::string_view(got_) == other.got_ && zmq_errno_ == other.zmq_errno_;
}

std::optional<int> BusError::source() const {
  if (kind_ == BusErrorKind::Zmq) return zmq_errno_;
  return std::nullopt;
}

std::string BusError::to_string() const {
  switch (kind_) {
    case BusErrorKind::NoWorker: return fmt::format("no worker for '{}'", text_);
    case BusErrorKind::WorkerDied: return fmt::format("worker died for '{}'", text_);
    case BusErrorKind::Cancelled: return fmt::format("cancelled '{}'", text_);
    case BusErrorKind::NoGoal: return fmt::format("no goal '{}'", text_);
    case BusErrorKind::Timeout:
    case BusErrorKind::Protocol: return text_;
    case BusErrorKind::Closed: return "Executor is closed";
    case BusErrorKind::ParameterAlreadyDeclared: return fmt::format("parameter '{}' is already declared", text_);
    case BusErrorKind::ParameterNotDeclared: return fmt::format("parameter '{}' is not declared", text_);
    case BusErrorKind::ParameterTypeMismatch:
      return fmt::format("parameter '{}' type mismatch: expected {}, got {}", text_, expected_, got_);
    case BusErrorKind::ParameterYaml: return fmt::format("parameter yaml: {}", text_);
    case BusErrorKind::Zmq: return fmt::format("zmq error: {}", zmq_strerror(zmq_errno_));
  }
  // Reached only by a value outside the enumerators, since every case returns.
  return {};
}

std::string BusError::debug() const {
  using common::debug_quote;
  switch (kind_) {
    case BusErrorKind::NoWorker: return fmt::format("NoWorker {{ name: {} }}", debug_quote(text_));
    case BusErrorKind::WorkerDied: return fmt::format("WorkerDied {{ name: {} }}", debug_quote(text_));
    case BusErrorKind::Cancelled: return fmt::format("Cancelled {{ name: {} }}", debug_quote(text_));
    case BusErrorKind::NoGoal: return fmt::format("NoGoal {{ goal_id: {} }}", debug_quote(text_));
    case BusErrorKind::Timeout: return fmt::format("Timeout({})", debug_quote(text_));
    case BusErrorKind::Protocol: return fmt::format("Protocol({})", debug_quote(text_));
    case BusErrorKind::Closed: return "Closed";
    case BusErrorKind::ParameterAlreadyDeclared:
      return fmt::format("ParameterAlreadyDeclared {{ name: {} }}", debug_quote(text_));
    case BusErrorKind::ParameterNotDeclared:
      return fmt::format("ParameterNotDeclared {{ name: {} }}", debug_quote(text_));
    case BusErrorKind::ParameterTypeMismatch:
      return fmt::format("ParameterTypeMismatch {{ name: {}, expected: {}, got: {} }}", debug_quote(text_),
                         debug_quote(expected_), debug_quote(got_));
    case BusErrorKind::ParameterYaml: return fmt::format("ParameterYaml({})", debug_quote(text_));
    case BusErrorKind::Zmq: return fmt::format("Zmq({})", zmq_strerror(zmq_errno_));
  }
  return {};
}

namespace {

struct Code {
  std::string_view word;
  BusError (*make)(std::string);
};

constexpr std::array<Code, 4> kCodes{{
    {"NO_WORKER", &BusError::no_worker},
    {"WORKER_DIED", &BusError::worker_died},
    {"CANCELLED", &BusError::cancelled},
    {"NO_GOAL", &BusError::no_goal},
}};

}  // namespace

std::optional<BusError> parse_error_body(std::string_view body) {
  for (const Code& code : kCodes) {
    const std::size_t n = code.word.size();
    // The strict size test guarantees that body[n] exists, and the zero byte stops a longer word
    // from matching by its prefix. NO_GOAL, a zero byte and "g7" give n = 7 and no_goal("g7");
    // NO_GOAL alone, 7 bytes, gives nothing.
    if (body.size() > n && body.substr(0, n) == code.word && body[n] == '\0') {
      return code.make(common::utf8_lossy(body.substr(n + 1)));
    }
  }
  return std::nullopt;
}

std::optional<BusError> parse_error_body(std::span<const std::byte> body) {
  return parse_error_body(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

std::string build_error_body(std::string_view code, std::string_view detail) {
  std::string body;
  body.reserve(code.size() + 1 + detail.size());
  body.append(code);
  // This byte ends the code when the body is parsed, so the code itself must contain none; the
  // detail may, as it runs to the end of the body.
  body.push_back('\0');
  body.append(detail);
  return body;
}

}  // namespace korvane::errors
