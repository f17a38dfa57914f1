// Who may call the companion from a browser. The page's own origin is a build setting, more
// origins come from the -web-origins option and KWO_COMPANION_WEB_ORIGINS (both comma-separated;
// merchantd's start commands pass the service's public origin); the loopback forms
// "http://127.0.0.1" and "http://localhost", alone or with ":" and a decimal port, always pass.
// The Host header is held to the listener's own names, so a page whose host name was re-pointed
// at 127.0.0.1 cannot reach the companion under its own origin.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kwo::companion {

// The configured web origins: the build's origin (when set), the option's list and the
// environment's list.
std::vector<std::string> configuredWebOrigins(std::string_view optionList = {});

bool originAllowed(std::string_view origin, const std::vector<std::string>& webOrigins);

// Whether host is "127.0.0.1:PORT", "localhost:PORT", "[::1]:PORT" (PORT the listening port) or
// the literal -listen text.
bool hostAllowed(std::string_view host, std::string_view listenFlag, std::string_view port);

// Whether a Content-Type names application/json (parameters ignored).
bool isJSONContentType(std::string_view contentType);

}  // namespace kwo::companion
