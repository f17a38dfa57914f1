// The address under which users reach this merchant service: what it writes into texts that are
// run or opened elsewhere (install commands, script defaults, page links). The operator's public
// URL (-app-url) wins, without trailing "/"; a service without one is reached where it listens.
#pragma once

#include <string>
#include <string_view>

#include "base/strings.h"

namespace kwo::product::web {

// appURL trimmed, with every trailing "/" removed, when not blank; else "http://" + httpAddr (the
// -http value).
inline std::string publicBaseURL(std::string_view appURL, std::string_view httpAddr) {
  std::string_view base = TrimSpace(appURL);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (!base.empty()) return std::string(base);
  return "http://" + std::string(TrimSpace(httpAddr));
}

// Whether users elsewhere can reach a base URL: its host is not missing and not the wildcard
// address a listener takes for every interface (0.0.0.0, ::), which names no machine to connect to.
inline bool publicBaseURLUsable(std::string_view base) {
  if (auto sep = base.find("://"); sep != std::string_view::npos) base.remove_prefix(sep + 3);
  base = base.substr(0, base.find_first_of("/?#"));
  std::string_view host = base;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() - 1 : host.find(']') - 1);
  } else if (host.find(':') == host.rfind(':')) {
    host = host.substr(0, host.find(':'));  // one colon: a port follows; more: a bare IPv6 address
  }
  return !host.empty() && host != "0.0.0.0" && host != "::" && host != "0:0:0:0:0:0:0:0";
}

// The answer of a route that would hand out a script or command holding an unusable base URL.
inline constexpr std::string_view kNoPublicBaseURL =
    "no public URL for install scripts: the service listens on every address; start it with -app-url";

// The browser origin of a base URL: lower-case scheme and host, the port only when not the
// scheme's default, no path ("https://Shop.Example:443/x" gives "https://shop.example"). This is
// the value a page served under the base URL sends in Origin.
inline std::string webOriginOf(std::string_view baseURL) {
  std::string_view rest = TrimSpace(baseURL);
  const auto sep = rest.find("://");
  if (sep == std::string_view::npos) return std::string(rest);
  std::string scheme(rest.substr(0, sep));
  for (char& c : scheme) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  rest.remove_prefix(sep + 3);
  std::string host(rest.substr(0, rest.find_first_of("/?#")));
  for (char& c : host) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  const std::string_view defaultPort = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!defaultPort.empty() && host.ends_with(defaultPort)) host.resize(host.size() - defaultPort.size());
  return scheme + "://" + host;
}

// A served companion start command with the service's own page origin allowed to call it.
inline std::string withWebOrigin(std::string_view runCommand, std::string_view baseURL) {
  return std::string(runCommand) + " -web-origins " + webOriginOf(baseURL);
}

}  // namespace kwo::product::web
