/*
 * Decides which web origins and Host values are accepted, and whether a body is declared as JSON.
 * configuredWebOrigins gathers a build-time origin, an option list and an environment list into
 * one vector, which originAllowed compares exactly before it falls back to loopback origins.
 */
#include "companion/origins.h"

#include <cstdlib>

#include "base/strings.h"

#ifndef KWO_COMPANION_WEB_ORIGIN
#define KWO_COMPANION_WEB_ORIGIN ""
#endif

namespace kwo::companion {
namespace {

bool loopbackOrigin(std::string_view origin) {
  for (std::string_view base : {std::string_view("http://127.0.0.1"), std::string_view("http://localhost")}) {
    if (!origin.starts_with(base)) continue;
    std::string_view rest = origin.substr(base.size());
    if (rest.empty()) return true;
    // Only a colon and digits may follow the name. A host that merely begins with it, such as
    // "localhostx:80", stops at the "x".
    if (rest.front() != ':' || rest.size() == 1) return false;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return false;
    return true;
  }
  return false;
}

void appendList(std::string_view rest, std::vector<std::string>& out) {
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view part = TrimSpace(rest.substr(0, comma));
    // Without the npos case, npos + 1 would wrap to 0 and the loop would never end.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // A browser never sends a trailing "/" in Origin; one copied from an address bar still counts.
    while (!part.empty() && part.back() == '/') part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
  }
}

}  // namespace

std::vector<std::string> configuredWebOrigins(std::string_view optionList) {
  std::vector<std::string> out;
  if (std::string_view(KWO_COMPANION_WEB_ORIGIN) != "") out.emplace_back(KWO_COMPANION_WEB_ORIGIN);
  appendList(optionList, out);
  if (const char* env = std::getenv("KWO_COMPANION_WEB_ORIGINS")) appendList(env, out);
  return out;
}

bool originAllowed(std::string_view origin, const std::vector<std::string>& webOrigins) {
  for (const std::string& o : webOrigins)
    if (origin == o) return true;
  return loopbackOrigin(origin);
}

bool hostAllowed(std::string_view host, std::string_view listenFlag, std::string_view port) {
  if (host.empty()) return false;
  if (host == listenFlag) return true;
  for (std::string_view name : {std::string_view("127.0.0.1:"), std::string_view("localhost:"), std::string_view("[::1]:")}) {
    // The size test makes the two parts cover the whole host: with port "80", "localhost:80"
    // passes and "localhost:8080" does not.
    if (host.size() == name.size() + port.size() && EqualFoldASCII(host.substr(0, name.size()), name) &&
        host.substr(name.size()) == port)
      return true;
  }
  return false;
}

bool isJSONContentType(std::string_view contentType) {
  // Parameters are cut off first, so "application/json; charset=utf-8" passes.
  return EqualFoldASCII(TrimSpace(contentType.substr(0, contentType.find(';'))), "application/json");
}

}  // namespace kwo::companion
