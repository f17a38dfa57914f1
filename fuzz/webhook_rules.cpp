// The texts a merchant hands to the webhook code and the operator's network list: CIDR parsing and
// containment, the event filter and the target URL rule. The input is split at the first NUL into
// a network text and an address/filter/URL text.
#include <string>

#include "fuzz.h"
#include "net/addr.h"
#include "product/service/webhooks.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  size_t nul = in.find('\0');
  std::string_view first = in.substr(0, nul);
  std::string_view second = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  if (auto n = net::ParseCIDR(first)) {
    // The printed network parses back to itself.
    auto again = net::ParseCIDR(n->String());
    FUZZ_CHECK(again && *again == *n);
    // A network contains its own base address.
    const std::string text = n->String();
    auto base = net::ParseIP(std::string_view(text).substr(0, text.find('/')));
    FUZZ_CHECK(base && n->Contains(*base));
    if (auto ip = net::ParseIP(second)) (void)n->Contains(*ip);
  }
  (void)net::ParseCIDRList(first);

  // An empty filter admits every type.
  const bool admitted = product::service::eventAllowed(first, second);
  if (first.find_first_not_of(" \t\r\n") == std::string_view::npos) FUZZ_CHECK(admitted);

  if (product::service::webhookURLAcceptable(second)) {
    std::string lower(second.substr(0, 8));
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    FUZZ_CHECK(lower.starts_with("http://") || lower.starts_with("https://"));
  }
  return 0;
}
