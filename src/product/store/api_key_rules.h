// The pure rules of API-key authentication: the stored digest of a key, which scopes a policy's
// list grants, which client IPs its allow-list admits, and whether the process runs in production.
#pragma once

#include <string>
#include <string_view>

namespace kwo::product::store {

// 64 lower-case hex digits: SHA-256 of the key with surrounding white space removed, so a key
// pasted with a trailing line break still matches. Keys are looked up by this digest only.
std::string hashAPIKey(std::string_view key);

// Whether the comma-separated scope list grants required. "*" grants all; "x.*" grants every
// scope beginning "x."; "transfer.read" implies "transfer.quote"; "transfer.write" implies
// "transfer.quote" and "transfer.read"; "webhook.write" implies "webhook.read". Exact text,
// case-sensitive, after trimming; an empty required scope passes.
bool scopeAllowed(std::string_view csv, std::string_view required);

// An empty list admits every client; otherwise only a non-empty client IP equal (as text) to an
// entry. Entries are addresses, not networks.
bool ipAllowed(std::string_view csv, std::string_view ip);

// KWO_ENV, KWO_MODE, APP_ENV, DEPLOY_ENV: any of them "production", "prod", "mainnet-prod" or
// "commercial-prod" (trimmed, any case). Read anew at every call.
bool isProductionRuntime();

}  // namespace kwo::product::store
