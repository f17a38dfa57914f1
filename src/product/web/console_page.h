// The console's pages and their protection: the login page filled from the settings, the headers
// every console page is sent with, and the small answer helpers the console routes share.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

#include "http/form.h"
#include "http/server.h"

namespace kwo::product::web {

// Shown when no support address is configured; the ".invalid" name can never reach anyone.
inline constexpr std::string_view kPlaceholderSupportEmail = "support@kwo.invalid";

// The console's content security policy: the page's own origin, inline scripts and styles of the
// embedded pages, the local wallet companion on loopback, and images from the page or data URLs
// only (QR codes are drawn in the page, so no address ever leaves for an outside image service).
inline constexpr std::string_view kDashboardCSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' http://127.0.0.1:28999 http://localhost:28999; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'; upgrade-insecure-requests";
// The same policy without its last directive, for answers to requests that came over plain HTTP: a
// browser would otherwise rewrite every same-origin call of the page to https, where nothing answers
// (loopback companion calls are left alone, so only the service's own calls break).
inline constexpr std::string_view kDashboardCSPPlainHTTP =
    kDashboardCSP.substr(0, kDashboardCSP.size() - std::string_view("; upgrade-insecure-requests").size());

// & < > " ' as character references: the text can sit in element content and in quoted attributes.
std::string htmlEscape(std::string_view s);

// The seven console headers, each replacing an earlier value of the same name. The policy asks for
// upgraded requests only when r came over TLS (or through a proxy saying "X-Forwarded-Proto: https").
void setDashboardSecurityHeaders(http::Response& w, const http::Request& r);

// Sets (replacing) one header of the answer.
void setHeader(http::Response& w, std::string_view name, std::string_view value);
// Cache-Control "no-store, no-cache, must-revalidate, proxy-revalidate", Pragma "no-cache" and
// Expires "0", for answers no cache may keep.
void setNoStoreHeaders(http::Response& w);
// An HTML answer: "text/html; charset=utf-8", the status and the page (no body for HEAD).
void writeHTML(http::Response& w, const http::Request& r, int status, std::string page);
// A 303 to location, without a body.
void writeSeeOther(http::Response& w, std::string_view location);

// Whether a header, lower-cased, mentions "application/json".
bool headerWantsJSON(const http::Request& r, std::string_view name);

// The text members keys of a JSON object body, in the order asked (a missing or null member is
// empty). A body that is not one JSON object, or a member that is not text, is service::ErrBadJSON.
Result<std::vector<std::string>> readTextMembers(http::Request& r, std::initializer_list<std::string_view> keys);

// The form fields of a request: the body's when it is a form, then the query's, first value of a
// name winning. A body that is not a form (or not readable) adds nothing, as fields not sent.
class FormFields {
 public:
  explicit FormFields(http::Request& r);
  std::string Value(std::string_view name) const;

 private:
  http::Request& r_;
  http::Form body_;
};

// The login page as embedded at build time, with its {{name}} slots and its optional sections.
std::string_view loginPageTemplate();

}  // namespace kwo::product::web
