// A value on its way out of the service (an HTTP answer, an event payload), kept tagged until it
// is sanitised: the sanitiser treats transfer records, event records, other records, maps and
// lists each in its own way, which a plain JSON value could no longer tell apart.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "product/store/event.h"
#include "product/store/transfer.h"

namespace kwo::product::store {

struct PublicValue {
  enum class Kind {
    Absent,        // null, also an absent record
    Transfer,      // transfers[0]
    TransferList,  // transfers
    Event,         // events[0]
    EventList,     // events
    Record,        // another record's JSON, passed untouched
    Map,           // text keys to values
    List,          // values
    Scalar,        // text, number, boolean (json)
  };
  using Map = std::map<std::string, PublicValue>;
  using List = std::vector<PublicValue>;

  Kind kind = Kind::Absent;
  std::vector<Transfer> transfers;
  std::vector<Event> events;
  json::Value json;  // Record and Scalar
  Map map;
  List list;

  static PublicValue Absent() { return {}; }
  static PublicValue Of(Transfer t);
  static PublicValue Of(std::vector<Transfer> ts);
  static PublicValue Of(Event e);
  static PublicValue Of(std::vector<Event> es);
  static PublicValue Of(Map m);
  static PublicValue Of(List l);
  // Any record that is neither a transfer nor an event, as its finished JSON.
  static PublicValue Record(json::Value record);
  // A text, number or boolean (a null is Absent).
  static PublicValue Scalar(json::Value v);
  // Decoded JSON: objects become maps, arrays lists, all the way down.
  static PublicValue FromJSON(const json::Value& v);
};

}  // namespace kwo::product::store
