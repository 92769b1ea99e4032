// The checks of a /ws upgrade request, in their order: the first that fails
// decides the refusal, an HTTP answer with its text as the body.
#pragma once

#include <optional>

#include "ws_gateway/router.hpp"

namespace korvane::ws_gateway {

// The refusal of a /ws request that cannot be upgraded, or none. A page of
// another site never gets this far: the server refuses its Host or Origin
// before any route or upgrade (see foreign_refusal).
std::optional<HttpResponse> ws_upgrade_refusal(const HttpRequest& request);

}  // namespace korvane::ws_gateway
