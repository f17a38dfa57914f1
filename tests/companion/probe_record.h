// A request record with every member kind the companion's requests use, for the reader's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "companion/read_json.h"

namespace kwo::companion::testing {

struct ProbeRecord {
  std::string walletName = "unset";
  uint64_t amount = 0;
  int8_t small = 0;
  int64_t signedValue = 0;
  bool flag = false;
  double ratio = 0;
  std::vector<uint32_t> indexes;
  json::Value extra;
  // Two members whose names differ only by case.
  std::string tag, Tag;

  void bindJSON(JSONFields& f) {
    f.Text("walletName", walletName);
    f.Int("amount", amount);
    f.Int("small", small);
    f.Int("signed", signedValue);
    f.Bool("flag", flag);
    f.Float("ratio", ratio);
    f.IntList("indexes", indexes);
    f.Any("extra", extra);
    f.Text("tag", tag);
    f.Text("Tag", Tag);
  }
};

}  // namespace kwo::companion::testing
