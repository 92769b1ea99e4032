// The checks of a /ws upgrade request, in their order: the first that fails
// decides the refusal, an HTTP answer with its text as the body.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ws_gateway/router.hpp"
#include "ws_gateway/server.hpp"

namespace korvane::ws_gateway {

// The refusal of a /ws request that cannot be upgraded, or none. Besides the
// WebSocket checks, a request whose Origin is present and is neither one of
// the configured origins nor one of `own_origins` (those of the pages the
// server itself serves) is refused with 403 when origins are configured: a
// page of another site must not drive the buses.
std::optional<HttpResponse> ws_upgrade_refusal(const HttpRequest& request, const CorsPolicy& cors,
                                               const std::vector<std::string>& own_origins);

}  // namespace korvane::ws_gateway
