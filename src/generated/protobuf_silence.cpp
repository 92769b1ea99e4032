/*
 * Replaces libprotobuf's log handler with one that does nothing, during static initialisation and
 * again on each later call.
 */
#include "generated/protobuf_silence.hpp"

#include <google/protobuf/stubs/logging.h>

namespace korvane::generated {
namespace {

void drop_log(google::protobuf::LogLevel, const char*, int, const std::string&) {}

const bool installed = [] {
  silence_protobuf_logging();
  return true;
}();

}  // namespace

void silence_protobuf_logging() { google::protobuf::SetLogHandler(&drop_log); }

}  // namespace korvane::generated
