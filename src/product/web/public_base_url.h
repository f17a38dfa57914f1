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

}  // namespace kwo::product::web
