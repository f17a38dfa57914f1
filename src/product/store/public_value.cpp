/*
 * Builds the tagged values: a factory sets the kind and moves its argument into the member that
 * kind uses, leaving the others empty. FromJSON walks decoded JSON recursively through the Map,
 * List and Scalar factories, so it yields no Record, Transfer or Event.
 */
#include "product/store/public_value.h"

#include <utility>

namespace kwo::product::store {

PublicValue PublicValue::Of(Transfer t) {
  PublicValue v;
  v.kind = Kind::Transfer;
  v.transfers.push_back(std::move(t));
  return v;
}

PublicValue PublicValue::Of(std::vector<Transfer> ts) {
  PublicValue v;
  // The kind holds whatever the length, so a list of one transfer is still told apart from a
  // single Transfer.
  v.kind = Kind::TransferList;
  v.transfers = std::move(ts);
  return v;
}

PublicValue PublicValue::Of(Event e) {
  PublicValue v;
  v.kind = Kind::Event;
  v.events.push_back(std::move(e));
  return v;
}

PublicValue PublicValue::Of(std::vector<Event> es) {
  PublicValue v;
  v.kind = Kind::EventList;
  v.events = std::move(es);
  return v;
}

PublicValue PublicValue::Of(Map m) {
  PublicValue v;
  v.kind = Kind::Map;
  v.map = std::move(m);
  return v;
}

PublicValue PublicValue::Of(List l) {
  PublicValue v;
  v.kind = Kind::List;
  v.list = std::move(l);
  return v;
}

PublicValue PublicValue::Record(json::Value record) {
  PublicValue v;
  v.kind = Kind::Record;
  v.json = std::move(record);
  return v;
}

PublicValue PublicValue::Scalar(json::Value s) {
  // A null inside an object or array thus becomes an Absent value that keeps its key or position
  // in FromJSON's result.
  if (s.is_null()) return Absent();
  PublicValue v;
  v.kind = Kind::Scalar;
  v.json = std::move(s);
  return v;
}

// Recursion is bounded by the decoder (DecodeJSONBounded) for every value that came from text.
PublicValue PublicValue::FromJSON(const json::Value& j) {
  if (j.is_object()) {
    Map m;
    for (auto it = j.begin(); it != j.end(); ++it) m.insert_or_assign(it.key(), FromJSON(it.value()));
    return Of(std::move(m));
  }
  if (j.is_array()) {
    List l;
    l.reserve(j.size());
    for (const json::Value& e : j) l.push_back(FromJSON(e));
    return Of(std::move(l));
  }
  return Scalar(j);
}

}  // namespace kwo::product::store
