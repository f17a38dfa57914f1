#include "product/web/dashboard_app.h"

#include "product/web/front.h"

namespace kwo::product::web {

std::string assembleDashboardApp(std::string_view page, std::string_view centre) {
  static constexpr std::string_view kOld = "/dashboard/", kNew = "/kwoadmin/";
  std::string out;
  out.reserve(page.size() + centre.size());
  // One pass, so a replacement is never scanned again.
  for (size_t at; (at = page.find(kOld)) != std::string_view::npos;) {
    out.append(page.substr(0, at)).append(kNew);
    page.remove_prefix(at + kOld.size());
  }
  out.append(page);
  const size_t body = out.find("</body>");
  out.insert(body == std::string::npos ? out.size() : body, centre);
  return out;
}

// Nothing in the page depends on the request or the settings, so it is put together once.
std::string Front::renderDashboardApp() {
  static const std::string page = assembleDashboardApp(dashboardAppPage(), securityCentreScript());
  return page;
}

}  // namespace kwo::product::web
