// libprotobuf prints its own diagnostics to standard error; korvane installs a
// handler that drops them so that nothing reaches the embedding process.
#pragma once

namespace korvane::generated {

// Idempotent; also run once at load time of the library.
void silence_protobuf_logging();

}  // namespace korvane::generated
