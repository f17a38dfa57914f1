// The console application page: the embedded application and security centre, and the one
// assembly of the two that every signed-in console request is served.
#pragma once

#include <string>
#include <string_view>

namespace kwo::product::web {

// web/console/app.html and web/console/security_centre.html as embedded at build time.
std::string_view dashboardAppPage();
std::string_view securityCentreScript();

// The page with every "/dashboard/" turned into "/kwoadmin/" and the centre placed right before the
// first "</body>" (at the end when the page has none). Centre text is never rewritten.
std::string assembleDashboardApp(std::string_view page, std::string_view centre);

}  // namespace kwo::product::web
