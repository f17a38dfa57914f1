// Record identifiers, random secrets and API keys. All bytes come from the OS random source;
// nothing here keeps state, so any thread may call it.
#pragma once

#include <string>
#include <string_view>

namespace kwo::product::store {

// prefix, "_" and 24 lower-case hex digits (12 random bytes): newID("tr") is 27 characters.
std::string newID(std::string_view prefix);
// 48 lower-case hex digits (24 random bytes): session, e-mail and intent tokens, signing secrets.
std::string newSecret();
// The API-key marker and 48 hex digits: 56 characters, the first 12 shown as the key's prefix.
std::string newAPIKey();

}  // namespace kwo::product::store
