#include "product/web/gyl_page.h"

#include "base/strings.h"
#include "product/web/answer.h"
#include "product/web/console_page.h"
#include "product/web/public_base_url.h"

namespace kwo::product::web {
namespace {

std::string orDefault(std::string_view v, std::string_view def) {
  const std::string_view t = TrimSpace(v);
  return std::string(t.empty() ? def : t);
}

// Replaces every occurrence of slot in page by value (values never hold a slot: they are escaped).
void fill(std::string& page, std::string_view slot, std::string_view value) {
  for (size_t at = page.find(slot); at != std::string::npos; at = page.find(slot, at + value.size()))
    page.replace(at, slot.size(), value);
}

}  // namespace

std::string renderGylChainPage(const service::Config& cfg) {
  std::string page(gylChainPageDocument());
  fill(page, kGylSlotBrand, htmlEscape(orDefault(cfg.BrandName, service::kDefaultBrandName)));
  fill(page, kGylSlotTagline, htmlEscape(orDefault(cfg.BrandTagline, service::kDefaultBrandTagline)));
  fill(page, kGylSlotSupport, htmlEscape(orDefault(cfg.SupportEmail, kPlaceholderSupportEmail)));
  // Only the operator's own public address; without one the page falls back to its origin.
  const std::string base = TrimSpace(cfg.AppURL).empty() ? std::string() : publicBaseURL(cfg.AppURL, "");
  fill(page, kGylSlotPublicBase, htmlEscape(base));
  return page;
}

http::Response handleGylChainPage(Front& f, http::Request& r) {
  http::Response w;
  const std::string& method = r.Method();
  if (method != "GET" && method != "HEAD") {
    writeErr(w, 405, "method not allowed");
    return w;
  }
  // The console's protection first, so the page's own cache and language headers win where both
  // name one.
  setDashboardSecurityHeaders(w, r);
  setHeader(w, "Content-Type", "text/html; charset=utf-8");
  setNoStoreHeaders(w);
  setHeader(w, "Vary", "Accept-Language");
  setHeader(w, "X-KWO-R1C2V-Chain-Auto-Language", "KWO_R1C2V_CHAIN_AUTO_LANGUAGE=1");
  w.status = 200;
  if (method == "HEAD") return w;
  w.body = renderGylChainPage(f.svc().config());
  return w;
}

}  // namespace kwo::product::web
