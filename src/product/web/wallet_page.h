// The public wallet page at "/wallet": the embedded document (web/wallet/, put together at build
// time) with its release marker texts filled in for their places, and the route that serves it.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "http/server.h"
#include "product/web/front.h"

namespace kwo::product::web {

// The place holder of one marker text in the embedded document.
inline constexpr std::string_view kWalletPageMarkerSlot = "@@KWO_MARKER@@";

// The 40 marker texts in document order: the first 30 go into the footer comment, the last 10 are
// the script's first string constants.
const std::array<std::string_view, 40>& walletPageMarkers();

// The 647-byte block that takes the place of the first "</head>"; it ends with "</head>".
std::string_view walletPageMetaBlock();

// web/wallet/page.html with its style sheet and scripts inlined, as embedded at build time.
std::string_view walletPageDocument();

// Text escaped for a JavaScript string literal in double quotes inside an HTML script element:
// nothing in it can end the string or the element.
std::string scriptStringEscape(std::string_view s);

// The served page: the fixed pieces of the document joined with the escaped marker texts, then the
// meta block in place of the first "</head>" (unless the page already carries its marker).
std::string consumerWalletLiteHTMLR1C18();

// GET or HEAD "/wallet" and every path below "/wallet/".
http::Response handleConsumerWalletLitePage(Front& f, http::Request& r);

}  // namespace kwo::product::web
