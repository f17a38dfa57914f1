// The HTTP server settings of the merchant service: body ceilings by route, time-outs, the cap per
// address (a trusted reverse proxy exempt), and the routes that never wait on the node or a slow
// store and so are answered on the event loop while node calls fill the handler pool.
#pragma once

#include <string_view>

#include "http/server.h"

namespace kwo::product::web {

// Liveness, the wallet page and the published downloads and install scripts: answered from memory
// or files, never from the node. Only GET and HEAD.
bool merchantQuickRoute(std::string_view method, std::string_view target);

// The settings merchantd serves with (the trusted proxy list is read once, here).
http::Options merchantServerOptions();

}  // namespace kwo::product::web
