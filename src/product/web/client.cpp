#include "product/web/client.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/strings.h"

namespace kwo::product::web {

std::vector<net::IPNet> parseTrustedProxies(std::string_view list) {
  if (TrimSpace(list).empty()) list = "127.0.0.1/32,::1/128";
  std::vector<net::IPNet> out;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view entry = TrimSpace(list.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry.find('/') != std::string_view::npos) {
      if (auto n = net::ParseCIDR(entry)) out.push_back(*n);
      continue;
    }
    if (auto ip = net::ParseIP(entry)) out.emplace_back(*ip, 128);
  }
  return out;
}

std::vector<net::IPNet> trustedProxyCIDRs() {
  const char* v = std::getenv(std::string(kTrustedProxyEnv).c_str());
  return parseTrustedProxies(v == nullptr ? std::string_view() : std::string_view(v));
}

std::string remoteIPOnly(std::string_view peer) {
  peer = TrimSpace(peer);
  auto hp = net::SplitHostPort(peer);
  return hp ? hp->host : std::string(peer);
}

namespace {

bool trustedIP(const net::IP& ip, const std::vector<net::IPNet>& trusted) {
  return std::any_of(trusted.begin(), trusted.end(), [&](const net::IPNet& n) { return n.Contains(ip); });
}

}  // namespace

bool peerIsTrustedProxy(std::string_view peer, const std::vector<net::IPNet>& trusted) {
  auto ip = net::ParseIP(remoteIPOnly(peer));
  return ip && trustedIP(*ip, trusted);
}

std::string clientIP(std::string_view peer, std::string_view xff, const std::vector<net::IPNet>& trusted) {
  const std::string direct = remoteIPOnly(peer);
  xff = TrimSpace(xff);
  if (xff.empty() || !peerIsTrustedProxy(peer, trusted)) return direct;
  std::vector<std::string_view> entries;
  for (size_t start = 0; start <= xff.size();) {
    const size_t comma = std::min(xff.find(',', start), xff.size());
    entries.push_back(TrimSpace(xff.substr(start, comma - start)));
    start = comma + 1;
  }
  std::string leftmost;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto ip = net::ParseIP(*it);
    if (!ip) return direct;
    if (!trustedIP(*ip, trusted)) return ip->String();
    leftmost = ip->String();
  }
  return leftmost;
}

namespace {

// The trusted list as trustedProxyCIDRs gives it, parsed again only when the variable's text
// changed: every request asks for it (twice), and parsing the list each time cost more than the
// rest of the address test. Per thread, so no lock is taken; the variable is still read each time.
const std::vector<net::IPNet>& currentTrustedProxies() {
  thread_local std::optional<std::string> parsedText;
  thread_local std::vector<net::IPNet> parsed;
  const char* v = std::getenv(std::string(kTrustedProxyEnv).c_str());
  const std::string_view text = v == nullptr ? std::string_view() : std::string_view(v);
  if (!parsedText || *parsedText != text) {
    parsed = parseTrustedProxies(text);
    parsedText = std::string(text);
  }
  return parsed;
}

}  // namespace

std::string remoteIPOnly(const http::Request& r) { return remoteIPOnly(r.RemoteAddr()); }

bool requestFromTrustedProxy(const http::Request& r) {
  return peerIsTrustedProxy(r.RemoteAddr(), currentTrustedProxies());
}

std::string requestIP(const http::Request& r) {
  return clientIP(r.RemoteAddr(), r.Header("X-Forwarded-For"), currentTrustedProxies());
}

bool requestSecure(const http::Request& r) {
  return r.IsTLS() || EqualFoldASCII(TrimSpace(r.Header("X-Forwarded-Proto")), "https");
}

namespace {

std::string_view chosenList(std::string_view configured, std::string_view fromPolicy, bool havePolicy) {
  if (havePolicy && !TrimSpace(fromPolicy).empty()) return fromPolicy;
  return TrimSpace(configured);
}

}  // namespace

bool hostAllowedForMerchant(const service::Config& cfg, std::string_view host, const store::MerchantPolicy* policy) {
  std::string h = ToLowerASCII(TrimSpace(host));
  h = h.substr(0, h.find(':'));
  const auto list = chosenList(cfg.AllowedHosts, policy ? std::string_view(policy->AllowedHosts) : std::string_view(), policy != nullptr);
  if (TrimSpace(list).empty()) return true;
  for (const auto& e : splitCSV(list))
    if (ToLowerASCII(e) == h) return true;
  return false;
}

bool originAllowedForMerchant(const service::Config& cfg, std::string_view origin,
                              const store::MerchantPolicy* policy) {
  origin = TrimSpace(origin);
  if (origin.empty()) return true;
  const auto list = chosenList(cfg.AllowedOrigins, policy ? std::string_view(policy->AllowedOrigins) : std::string_view(), policy != nullptr);
  if (TrimSpace(list).empty()) return true;
  for (const auto& e : splitCSV(list))
    if (EqualFoldASCII(e, origin)) return true;
  return false;
}

namespace {

constexpr std::array<std::string_view, 4> kPublicPrefixes = {"/wallet/", "/downloads/kwo-wallet-companion/",
                                                            "/api/v1/gyl-chain/", "/downloads/kwo/obrin-node-miner/"};

bool publicPrefix(std::string_view path) {
  return std::any_of(kPublicPrefixes.begin(), kPublicPrefixes.end(),
                     [&](std::string_view p) { return path.starts_with(p); });
}

template <size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

bool publicPreAuthPathR1C19D2(std::string_view path) {
  static constexpr std::array<std::string_view, 19> kExact = {
      "/",
      "/wallet",
      "/gyl",
      "/chain",
      "/cube",
      "/kwoadmin",
      "/kwoadmin/",
      "/kwoadmin/login",
      "/kwoadmin/signup",
      "/kwoadmin/bootstrap-owner",
      "/api/v1/wallet-lite/status",
      "/api/v1/wallet-lite/downloads",
      "/api/v1/wallet-lite/vault-policy",
      "/api/v1/wallet-lite/companion-policy",
      "/api/v1/wallet-lite/tx-status",
      "/wallet-lite/status",
      "/wallet-lite/downloads",
      "/wallet-lite/vault-policy",
      "/api/v1/client-scan/outputs",
  };
  return oneOf(path, kExact) || publicPrefix(path);
}

bool publicPreAuthGETBypassR1C19F(std::string_view path, std::string_view method) {
  static constexpr std::array<std::string_view, 3> kPost = {"/kwoadmin/login", "/kwoadmin/signup",
                                                            "/kwoadmin/bootstrap-owner"};
  static constexpr std::array<std::string_view, 16> kGet = {
      "/gyl",
      "/cube",
      "/chain",
      "/wallet",
      "/kwoadmin",
      "/kwoadmin/",
      "/kwoadmin/login",
      "/kwoadmin/signup",
      "/wallet-lite/status",
      "/wallet-lite/downloads",
      "/wallet-lite/vault-policy",
      "/api/v1/wallet-lite/status",
      "/api/v1/wallet-lite/downloads",
      "/api/v1/wallet-lite/tx-status",
      "/api/v1/wallet-lite/vault-policy",
      "/api/v1/client-scan/outputs",
  };
  if (method == "POST") return oneOf(path, kPost);
  if (method == "GET" || method == "HEAD") return oneOf(path, kGet) || publicPrefix(path);
  return false;
}

bool publicPreAuthHardBypassR1C19H(std::string_view path, std::string_view method) {
  static constexpr std::array<std::string_view, 14> kEntry = {
      "/kwoadmin",           "/kwoadmin/",
      "/kwoadmin/login",     "/kwoadmin/login/",
      "/kwoadmin/signup",    "/kwoadmin/signup/",
      "/kwoadmin/bootstrap-owner", "/kwoadmin/bootstrap-owner/",
      "/dashboard/login",    "/dashboard/login/",
      "/dashboard/signup",   "/dashboard/signup/",
      "/dashboard/bootstrap-owner", "/dashboard/bootstrap-owner/",
  };
  return (method == "GET" || method == "HEAD" || method == "POST") && oneOf(path, kEntry);
}

}  // namespace kwo::product::web
