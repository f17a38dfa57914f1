#include "product/web/front.h"

namespace kwo::product::web {

// The console application is not built yet; a signed-in request gets this page and the route,
// headers and session handling around it are the final ones.
std::string Front::renderDashboardApp() {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>KWO Wallet</title></head>"
         "<body><p id=\"console-app\">KWO Wallet console</p></body></html>\n";
}

}  // namespace kwo::product::web
