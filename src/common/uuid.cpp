#include "common/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cstdint>

namespace korvane::common {
namespace {

// The generator reads operating-system entropy; one per thread keeps it
// free of locking.
boost::uuids::uuid next_uuid() {
  thread_local boost::uuids::random_generator generator;
  return generator();
}

}  // namespace

std::string uuid_v4_simple() {
  static constexpr char kHex[] = "0123456789abcdef";
  const boost::uuids::uuid id = next_uuid();
  std::string out;
  out.reserve(32);
  for (const std::uint8_t byte : id) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

std::string uuid_v4_hyphenated() { return boost::uuids::to_string(next_uuid()); }

}  // namespace korvane::common
