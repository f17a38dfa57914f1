// What a request says about where it comes from and where it may go: the client IP as seen
// through trusted reverse proxies, whether it arrived over TLS, the Host and Origin allow-lists of
// a merchant, and the three lists of paths the middleware lets through before those allow-lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "net/addr.h"
#include "product/service/config.h"
#include "product/store/accounts.h"

namespace kwo::product::web {

inline constexpr std::string_view kTrustedProxyEnv = "KWO_TRUSTED_PROXY_CJDRS";

// The networks of a trusted-proxy list: comma-separated CIDR networks or single addresses, each
// trimmed; blank and invalid entries are skipped. A blank list is 127.0.0.1/32 and ::1/128.
std::vector<net::IPNet> parseTrustedProxies(std::string_view list);
// The list in KWO_TRUSTED_PROXY_CJDRS, read anew at every call.
std::vector<net::IPNet> trustedProxyCIDRs();

// The host part of a peer address ("1.2.3.4:5", "[::1]:5"); an address that cannot be split is
// returned trimmed and whole.
std::string remoteIPOnly(std::string_view peer);
bool peerIsTrustedProxy(std::string_view peer, const std::vector<net::IPNet>& trusted);

// The client IP of a request from peer carrying the X-Forwarded-For value xff. Only a trusted
// proxy's header counts, and only its right end can be believed: each proxy appends the address it
// saw, while everything to the left was written by the client. So the entries are walked from the
// right, past the trusted proxies, and the first other address (canonical text) is the client;
// an entry that is not an address gives the peer's address; when every entry is a trusted proxy,
// the left-most is taken.
std::string clientIP(std::string_view peer, std::string_view xff, const std::vector<net::IPNet>& trusted);

std::string remoteIPOnly(const http::Request& r);
bool requestFromTrustedProxy(const http::Request& r);
std::string requestIP(const http::Request& r);
// TLS on the connection, or X-Forwarded-Proto "https" in any case. Used only to add Secure to the
// session cookie, which a forged header can only make stricter.
bool requestSecure(const http::Request& r);

// Host without its port against the policy's list (when its text is not blank) or the configured
// one; an empty list allows every host.
bool hostAllowedForMerchant(const service::Config& cfg, std::string_view host, const store::MerchantPolicy* policy);
// No Origin passes; otherwise as hosts, compared ignoring case.
bool originAllowedForMerchant(const service::Config& cfg, std::string_view origin,
                              const store::MerchantPolicy* policy);

bool publicPreAuthPathR1C19D2(std::string_view path);
bool publicPreAuthGETBypassR1C19F(std::string_view path, std::string_view method);
bool publicPreAuthHardBypassR1C19H(std::string_view path, std::string_view method);

}  // namespace kwo::product::web
