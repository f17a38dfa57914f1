// Small builders the route files share: values of public answers made from text and JSON, and
// settings read from the environment.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "product/store/public_value.h"

namespace kwo::product::web {

inline store::PublicValue text(std::string_view s) { return store::PublicValue::Scalar(std::string(s)); }
inline store::PublicValue scalar(json::Value v) { return store::PublicValue::Scalar(std::move(v)); }

// A list of text values.
inline store::PublicValue texts(std::initializer_list<std::string_view> items) {
  store::PublicValue::List l;
  l.reserve(items.size());
  for (std::string_view s : items) l.push_back(text(s));
  return store::PublicValue::Of(std::move(l));
}

// An environment variable's value without the blanks around it; empty when unset.
inline std::string envTrimmed(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(TrimSpace(v));
}

}  // namespace kwo::product::web
