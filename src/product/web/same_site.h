// Requests a browser sends on another site's behalf. A page elsewhere can make the browser post to
// the front with the console cookie attached (a form, or a text/plain fetch that needs no
// pre-flight). Where no origin list is configured, a request that changes state is therefore
// accepted only when the site it comes from (its Origin, else its Referer) is the host it is sent
// to; and the console's JSON routes take a body only as JSON, which a page elsewhere cannot send
// with the cookie without a pre-flight the front never grants.
#pragma once

#include <string_view>

#include "http/server.h"

namespace kwo::product::web {

inline constexpr std::string_view kJSONContentTypeRequired = "content type application/json required";

// Every method but GET, HEAD and OPTIONS.
bool stateChanging(std::string_view method);

// True when the browser says so (Sec-Fetch-Site "same-origin", or "none" for what the user typed;
// any other value is foreign); without that header, when the request names no site (no Origin and
// no Referer: not a browser's cross-site request) or names the host and port of its own Host
// header (an absent port being the scheme's default), or of the X-Forwarded-Host a trusted proxy
// passed on. "Origin: null" and an unreadable Origin or Referer name no host, so they are foreign.
bool fromOwnSite(const http::Request& r);

// A state-changing request from another site while originList (the list that applies) is blank.
bool crossSiteRefused(const http::Request& r, std::string_view originList);

// A state-changing request that carries a body under a Content-Type other than application/json.
bool bodyNotJSON(const http::Request& r);

}  // namespace kwo::product::web
