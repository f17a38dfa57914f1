/*
 * Builds the login page from a template and holds the header, answer and request-body helpers used
 * around it. renderLoginPage cuts the optional sections first and fills the slots afterwards, so a
 * configured text that looks like a section marker is never treated as one. fillSlots inserts
 * values as they are, which means each setting or message has to pass htmlEscape before it becomes
 * a slot value. JSON input comes in through readTextMembers and form input through FormFields, and
 * both take the body with r.ReadBody.
 */
#include "product/web/console_page.h"

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "product/service/request_body.h"
#include "product/web/client.h"
#include "product/web/front.h"

namespace kwo::product::web {

namespace {

// Removes every "<!--if:name-->...<!--end:name-->" block when on is false, and only the two
// markers when it is true.
void section(std::string& page, std::string_view name, bool on) {
  // The newline belongs to the marker, so removing one leaves no blank line behind, and a marker
  // not directly followed by a line feed is not found.
  const std::string open = "<!--if:" + std::string(name) + "-->\n";
  const std::string close = "<!--end:" + std::string(name) + "-->\n";
  // Each round erases the opening marker it found, so the search can start from the front again
  // and still comes to an end.
  for (size_t at; (at = page.find(open)) != std::string::npos;) {
    const size_t end = page.find(close, at);
    // An opening marker without its closing one ends the work and stays in the page.
    if (end == std::string::npos) return;
    if (on) {
      // The later marker goes first: erasing the opening one would shift the text and make end
      // point to the wrong place.
      page.erase(end, close.size());
      page.erase(at, open.size());
    } else {
      page.erase(at, end + close.size() - at);
    }
  }
}

// One pass over the template: a slot's value is never scanned again, so configured text can never
// name another slot or reopen the markup around it.
std::string fillSlots(std::string_view page, const std::map<std::string, std::string, std::less<>>& slots) {
  std::string out;
  out.reserve(page.size() + 256);
  while (!page.empty()) {
    const size_t at = page.find("{{");
    if (at == std::string_view::npos) break;
    const size_t end = page.find("}}", at + 2);
    if (end == std::string_view::npos) break;
    out.append(page.substr(0, at));
    // The map's std::less<> lets it be searched with a string_view, without building a string for
    // each slot.
    auto it = slots.find(page.substr(at + 2, end - at - 2));
    if (it != slots.end()) {
      out.append(it->second);
    } else {
      // An unknown name is copied with its braces, so a slot without a value stays visible in the
      // page.
      out.append(page.substr(at, end + 2 - at));
    }
    page.remove_prefix(end + 2);
  }
  // The rest after the last complete slot, including a "{{" that is never closed.
  out.append(page);
  return out;
}

}  // namespace

// Escape a text exactly once: a second pass turns "&lt;" into "&amp;lt;", which the browser shows
// as "&lt;".
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Earlier values are matched without regard to case and all removed, so this does not suit
// Set-Cookie, which may stand several times. The name and value must not point into w.headers,
// since entries are erased before the two are copied.
void setHeader(http::Response& w, std::string_view name, std::string_view value) {
  std::erase_if(w.headers, [&](const auto& h) { return EqualFoldASCII(h.first, name); });
  w.headers.emplace_back(std::string(name), std::string(value));
}

void setNoStoreHeaders(http::Response& w) {
  setHeader(w, "Cache-Control", "no-store, no-cache, must-revalidate, proxy-revalidate");
  setHeader(w, "Pragma", "no-cache");
  setHeader(w, "Expires", "0");
}

void setDashboardSecurityHeaders(http::Response& w, const http::Request& r) {
  setHeader(w, "X-Frame-Options", "DENY");
  setHeader(w, "X-Content-Type-Options", "nosniff");
  setHeader(w, "Referrer-Policy", "no-referrer");
  setHeader(w, "Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()");
  setHeader(w, "Cross-Origin-Opener-Policy", "same-origin");
  setHeader(w, "Content-Security-Policy", requestSecure(r) ? kDashboardCSP : kDashboardCSPPlainHTTP);
  setHeader(w, "X-KWO-Dashboard-Wallet-Hardening", "KWO_DASHBOARD_WALLET_HARDENING_R1F=1");
}

void writeHTML(http::Response& w, const http::Request& r, int status, std::string page) {
  setHeader(w, "Content-Type", "text/html; charset=utf-8");
  w.status = status;
  w.body = r.Method() == "HEAD" ? std::string() : std::move(page);
}

void writeSeeOther(http::Response& w, std::string_view location) {
  setHeader(w, "Location", location);
  w.status = 303;
  w.body.clear();
}

// A substring test, so "application/json; charset=utf-8" and a longer Accept list both count.
bool headerWantsJSON(const http::Request& r, std::string_view name) {
  return ToLowerASCII(r.Header(name)).find("application/json") != std::string::npos;
}

Result<std::vector<std::string>> readTextMembers(http::Request& r, std::initializer_list<std::string_view> keys) {
  auto body = r.ReadBody();
  if (!body) return Fail(service::ErrBadJSON);
  auto j = service::DecodeRequestBody(*body);
  if (!j) return Fail(j.error());
  // A JSON null passes as an object without members: three keys then give three empty strings, and
  // callers can still index by key position.
  if (!j->is_object() && !j->is_null()) return Fail(service::ErrBadJSON);
  std::vector<std::string> out;
  for (std::string_view k : keys) {
    if (j->is_null()) {
      out.emplace_back();
      continue;
    }
    auto v = service::StringMember(*j, k);
    if (!v) return Fail(service::ErrBadJSON);
    out.push_back(std::move(*v));
  }
  return out;
}

// Keeps a reference to the request for later query lookups, so r must outlive this object.
FormFields::FormFields(http::Request& r) : r_(r) {
  const std::string type = ToLowerASCII(r.Header("Content-Type"));
  if (type.find("application/x-www-form-urlencoded") == std::string::npos &&
      type.find("multipart/form-data") == std::string::npos)
    return;
  auto body = r.ReadBody();
  if (!body) return;
  // The header goes in as received, not lower-cased, because a multipart boundary is
  // case-sensitive.
  if (auto f = http::ParseForm(r.Header("Content-Type"), *body)) body_ = std::move(*f);
}

std::string FormFields::Value(std::string_view name) const {
  // Presence decides, not content: a name the body has hides the query's value even when the
  // body's is empty.
  return body_.Has(name) ? body_.Value(name) : r_.QueryValue(name);
}

std::string Front::renderLoginPage(std::string_view errorMessage) {
  const service::Config& cfg = svc_.config();
  auto orDefault = [](std::string_view v, std::string_view def) {
    return std::string(TrimSpace(v).empty() ? def : TrimSpace(v));
  };
  const std::string brand = orDefault(cfg.BrandName, service::kDefaultBrandName);
  std::map<std::string, std::string, std::less<>> slots;
  slots["brand"] = htmlEscape(brand);
  slots["tagline"] = htmlEscape(orDefault(cfg.BrandTagline, service::kDefaultBrandTagline));
  slots["support"] = htmlEscape(orDefault(cfg.SupportEmail, kPlaceholderSupportEmail));
  const std::string_view logo = TrimSpace(cfg.LogoURL);
  // This slot and the error slot carry markup of their own, so only the text placed inside it is
  // escaped.
  slots["logo"] = logo.empty() ? "" : "<img class=\"logo\" id=\"logo\" src=\"" + htmlEscape(logo) + "\" alt=\"\">\n";
  slots["error"] = TrimSpace(errorMessage).empty()
                       ? ""
                       : "<div class=\"error\" id=\"error\">" + htmlEscape(errorMessage) + "</div>\n";
  // A store that cannot be counted is treated as holding users: the plain heading is never wrong.
  auto count = svc_.Store().UserCount();
  const bool firstOwner = count && *count == 0;
  slots["signup_heading"] = firstOwner ? "Create first owner" : "Create account";
  // Inserted without escaping, which is why the quotes are already written as character
  // references.
  slots["signup_intro"] = firstOwner
                              ? "A merchant named &#34;KWO Main Merchant&#34; is created, you become its owner "
                                "and are signed in."
                              : "Creates a merchant workspace with you as its owner and signs you in.";
  std::string page(loginPageTemplate());
  section(page, "signup", cfg.PublicRegistration);
  // Depends on the setting alone, so the section also shows once users exist; bootstrapOwner
  // refuses by then.
  section(page, "bootstrap", !TrimSpace(cfg.DashboardPassword).empty());
  return fillSlots(page, slots);
}

}  // namespace kwo::product::web
