// Fixed texts the merchant store writes into the strings it hands out.
#pragma once

#include <string_view>

namespace kwo::product::store {

// Leads every API key, so a key pasted into a log, a ticket or a repository is recognisable as a
// live secret. Its length is part of the key format: a key is this marker and 48 hex digits (56
// characters), and its first 12 characters are the prefix shown in key lists.
inline constexpr std::string_view kAPIKeyMarker = "kwolive_";
static_assert(kAPIKeyMarker.size() == 8, "the API-key marker is eight characters");

}  // namespace kwo::product::store
