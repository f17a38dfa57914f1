#include "product/store/event.h"

namespace kwo::product::store {

json::Value EventJSON(const Event& e) {
  json::Value o = json::Value::object();
  o["id"] = e.ID;
  o["merchant_id"] = e.MerchantID;
  o["type"] = e.Type;
  o["object_type"] = e.ObjectType;
  o["object_id"] = e.ObjectID;
  o["payload_json"] = e.PayloadJSON;
  o["state"] = e.State;
  o["created_at"] = TimeText(e.CreatedAt);
  o["updated_at"] = TimeText(e.UpdatedAt);
  return o;
}

}  // namespace kwo::product::store
