/*
 * Turns an event record into a JSON object, appending its fields one by one; the payload goes in
 * as the stored text, not as nested JSON, and both times pass through TimeText.
 */
#include "product/store/event.h"

#include "product/store/stored_json.h"

namespace kwo::product::store {

json::Value EventJSON(const Event& e) {
  json::Value o = json::Value::object();
  AppendMember(o, "id", e.ID);
  AppendMember(o, "merchant_id", e.MerchantID);
  AppendMember(o, "type", e.Type);
  AppendMember(o, "object_type", e.ObjectType);
  AppendMember(o, "object_id", e.ObjectID);
  AppendMember(o, "payload_json", e.PayloadJSON);
  AppendMember(o, "state", e.State);
  AppendMember(o, "created_at", TimeText(e.CreatedAt));
  AppendMember(o, "updated_at", TimeText(e.UpdatedAt));
  return o;
}

}  // namespace kwo::product::store
