// The public chain view page at "/gyl", "/chain" and "/cube": the embedded document (web/gyl/, put
// together at build time) with the brand, tagline and support texts of the settings filled in, and
// the route that serves it. The page itself only ever talks to this service's own JSON routes.
#pragma once

#include <string>
#include <string_view>

#include "http/server.h"
#include "product/service/config.h"
#include "product/web/front.h"

namespace kwo::product::web {

// The page's slots in the embedded document, each replaced by escaped text.
inline constexpr std::string_view kGylSlotBrand = "@@KWO_GYL_BRAND@@";
inline constexpr std::string_view kGylSlotTagline = "@@KWO_GYL_TAGLINE@@";
inline constexpr std::string_view kGylSlotSupport = "@@KWO_GYL_SUPPORT@@";
// The base URL the page writes into its install commands for the miner heartbeat: the operator's
// public address when one is set, else empty and the page uses its own origin.
inline constexpr std::string_view kGylSlotPublicBase = "@@KWO_GYL_PUBLIC_BASE@@";

// web/gyl/page.html with its style sheet and scripts inlined, as embedded at build time.
std::string_view gylChainPageDocument();

// The served document for these settings: blank texts give their defaults, every text is
// HTML-escaped (& < > " ').
std::string renderGylChainPage(const service::Config& cfg);

// GET or HEAD on the three page paths; any other method is 405 JSON.
http::Response handleGylChainPage(Front& f, http::Request& r);

}  // namespace kwo::product::web
