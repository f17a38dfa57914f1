// Reading stored values: times of records and counts from decoded JSON numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/json.h"

namespace kwo::product::store {

// A time of a record. The epoch value (Time{}) means unset: the stores keep times as whole Unix
// seconds with 0 for unset, so no real record time is ever the epoch itself.
using Time = std::chrono::system_clock::time_point;

// The time of a stored Unix second; 0 and negative values are the unset time.
Time fromUnix(int64_t v);
// The stored form: whole Unix seconds, 0 for the unset time.
int64_t toUnix(Time t);
// How every record writes a time to JSON: RFC 3339 in UTC with up to nine fraction digits, the
// unset time as "0001-01-01T00:00:00Z" (written, never left out).
std::string TimeText(Time t);

// An unsigned count from a decoded JSON number: unsigned as is; a signed integer when above 0;
// a double above 0 rounded half away from zero (2^64 and above give the largest count, NaN 0);
// anything else (absent, text, boolean, object) 0.
uint64_t asUint64(const json::Value& v);

}  // namespace kwo::product::store
