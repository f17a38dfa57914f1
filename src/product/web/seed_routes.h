// The public seed registry and the two probes of the service. The registry is read anew on every
// request from the one row builder of the service (the same rows the metrics page counts), so a
// changed list of extra seeds shows at once. Readiness asks the node within the public limit and
// always answers 200: an orchestrator reads "ok", and a 503 would take the console down with a
// node that is only slow.
#pragma once

#include "http/server.h"
#include "product/web/front.h"

namespace kwo::product::web {

inline constexpr int64_t kSeedTargetSpacingSeconds = 480;

// GET "/api/v1/seed-registry".
http::Response handleSeedRegistryR1C18(Front& f, http::Request& r);
// GET "/livez": no check beyond answering.
http::Response handleLivezR1C18(Front& f, http::Request& r);
// GET "/readyz": the node's block count, or the node client's error with "ok" false.
http::Response handleReadyzR1C18(Front& f, http::Request& r);

}  // namespace kwo::product::web
