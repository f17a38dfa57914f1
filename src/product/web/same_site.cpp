#include "product/web/same_site.h"

#include <optional>
#include <string>

#include "base/strings.h"
#include "product/web/client.h"

namespace kwo::product::web {
namespace {

struct Site {
  std::string host;  // lower case, IPv6 in brackets
  std::string port;
};

// "host[:port]" with the given default port.
std::optional<Site> authority(std::string_view a, std::string_view defaultPort) {
  a = TrimSpace(a);
  if (a.empty() || a.find_first_of("@/\\ ") != std::string_view::npos) return std::nullopt;
  Site s;
  size_t hostEnd = a.size();
  if (a.front() == '[') {
    const size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hostEnd = close + 1;
    if (hostEnd < a.size() && a[hostEnd] != ':') return std::nullopt;
  } else {
    hostEnd = std::min(a.find(':'), a.size());
  }
  s.host = ToLowerASCII(a.substr(0, hostEnd));
  s.port = hostEnd < a.size() ? std::string(a.substr(hostEnd + 1)) : std::string(defaultPort);
  if (s.host.empty() || s.port.empty() || s.port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return s;
}

// The site of an Origin or Referer value: "scheme://authority[/...]" with scheme http or https.
std::optional<Site> siteOf(std::string_view url, std::string& scheme) {
  url = TrimSpace(url);
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  scheme = ToLowerASCII(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return authority(rest, scheme == "https" ? "443" : "80");
}

}  // namespace

bool stateChanging(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

bool fromOwnSite(const http::Request& r) {
  // The browser's own word where it gives one: pages served with no referrer send "Origin: null"
  // even to their own origin, but always name the relation here.
  if (r.HasHeader("Sec-Fetch-Site")) {
    const std::string rel = ToLowerASCII(TrimSpace(r.Header("Sec-Fetch-Site")));
    return rel == "same-origin" || rel == "none";
  }
  std::string named(TrimSpace(r.Header("Origin")));
  if (named.empty() && !r.HasHeader("Origin")) named = std::string(TrimSpace(r.Header("Referer")));
  if (named.empty()) return !r.HasHeader("Origin") && !r.HasHeader("Referer");
  std::string scheme;
  const auto from = siteOf(named, scheme);
  if (!from) return false;
  const std::string_view defaultPort = scheme == "https" ? "443" : "80";
  auto same = [&](std::string_view host) {
    const auto to = authority(host, defaultPort);
    return to && to->host == from->host && to->port == from->port;
  };
  if (same(r.Header("Host"))) return true;
  // A trusted proxy in front may pass the host the browser used on a header of its own.
  if (!requestFromTrustedProxy(r)) return false;
  const std::string forwarded = r.Header("X-Forwarded-Host");
  return !forwarded.empty() && same(std::string_view(forwarded).substr(0, forwarded.find(',')));
}

bool crossSiteRefused(const http::Request& r, std::string_view originList) {
  return stateChanging(r.Method()) && TrimSpace(originList).empty() && !fromOwnSite(r);
}

bool bodyNotJSON(const http::Request& r) {
  if (!stateChanging(r.Method())) return false;
  const std::string length(TrimSpace(r.Header("Content-Length")));
  if (!r.HasHeader("Transfer-Encoding") && (length.empty() || length.find_first_not_of('0') == std::string::npos))
    return false;
  // A body without a type is left to the handler (command-line callers; a browser names a type,
  // and a cross-site one is refused by origin anyway).
  if (!r.HasHeader("Content-Type")) return false;
  std::string type = ToLowerASCII(r.Header("Content-Type"));
  type = std::string(TrimSpace(std::string_view(type).substr(0, type.find(';'))));
  return type != "application/json";
}

}  // namespace kwo::product::web
