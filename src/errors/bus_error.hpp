// BusError: the one error of bus clients, the node runtime and the bindings.
// Variants keep the order below (other code may switch on the index); Display
// texts come from to_string(), the diagnostic form from debug().
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::errors {

enum class BusErrorKind {
  NoWorker,
  WorkerDied,
  Cancelled,
  NoGoal,
  Timeout,
  Protocol,
  Closed,
  ParameterAlreadyDeclared,
  ParameterNotDeclared,
  ParameterTypeMismatch,
  ParameterYaml,
  Zmq,
};

class BusError {
 public:
  static BusError no_worker(std::string name) { return {BusErrorKind::NoWorker, std::move(name)}; }
  static BusError worker_died(std::string name) { return {BusErrorKind::WorkerDied, std::move(name)}; }
  static BusError cancelled(std::string name) { return {BusErrorKind::Cancelled, std::move(name)}; }
  static BusError no_goal(std::string goal_id) { return {BusErrorKind::NoGoal, std::move(goal_id)}; }
  static BusError timeout(std::string text) { return {BusErrorKind::Timeout, std::move(text)}; }
  static BusError protocol(std::string text) { return {BusErrorKind::Protocol, std::move(text)}; }
  static BusError closed() { return {BusErrorKind::Closed, {}}; }
  static BusError parameter_already_declared(std::string name) {
    return {BusErrorKind::ParameterAlreadyDeclared, std::move(name)};
  }
  static BusError parameter_not_declared(std::string name) {
    return {BusErrorKind::ParameterNotDeclared, std::move(name)};
  }
  // `expected` and `got` are static type names ("bool", "integer", ...).
  static BusError parameter_type_mismatch(std::string name, const char* expected, const char* got);
  static BusError parameter_yaml(std::string text) { return {BusErrorKind::ParameterYaml, std::move(text)}; }
  static BusError zmq(int errnum);
  // The Zmq error of the calling thread's last failing ZeroMQ call.
  static BusError last_zmq();

  BusErrorKind kind() const { return kind_; }
  std::size_t index() const { return static_cast<std::size_t>(kind_); }
  // name, goal id or the variant's one text; empty for Closed and Zmq.
  const std::string& text() const { return text_; }
  const char* expected() const { return expected_; }
  const char* got() const { return got_; }
  int zmq_errno() const { return zmq_errno_; }
  // The underlying ZeroMQ error number: present for Zmq only.
  std::optional<int> source() const;

  std::string to_string() const;
  std::string debug() const;

  // Compares the type names by their text, not their addresses.
  bool operator==(const BusError& other) const;

 private:
  BusError(BusErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  BusErrorKind kind_;
  std::string text_;
  const char* expected_ = "";
  const char* got_ = "";
  int zmq_errno_ = 0;
};

// Error reply body: CODE, one zero byte, then the detail.
std::optional<BusError> parse_error_body(std::span<const std::byte> body);
std::optional<BusError> parse_error_body(std::string_view body);
std::string build_error_body(std::string_view code, std::string_view detail);

}  // namespace korvane::errors
