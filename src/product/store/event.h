// The event record (one row of events) and its JSON form.
#pragma once

#include <string>

#include "base/json.h"
#include "product/store/values.h"

namespace kwo::product::store {

struct Event {
  std::string ID;
  std::string MerchantID;
  std::string Type;
  std::string ObjectType;
  std::string ObjectID;
  std::string PayloadJSON;
  std::string State;
  Time CreatedAt{};
  Time UpdatedAt{};
};

json::Value EventJSON(const Event& e);

}  // namespace kwo::product::store
