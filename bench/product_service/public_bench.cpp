// The answer sanitiser on answers of the sizes the service writes: a health-like map of 150 keys
// (nested maps, release keys and marker keys that are dropped) and a list of 100 transfers.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "product/service/public.h"
#include "product/store/public_value.h"

namespace kwo::product::service {
namespace {

using store::PublicValue;

// Each loop key ends in its index, so none overwrites another. The last digit of i picks the
// shape: 15 entries each for cases 0 to 3 and 90 plain fields, and the two fixed keys make 152 at
// the top level.
PublicValue healthLikeMap() {
  PublicValue::Map m;
  for (int i = 0; i < 150; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 10) {
      case 0: {
        // For i = 20 this becomes section_20, holding five entries, of which detail_20 and the
        // peer count of 20 change with i.
        PublicValue::Map inner;
        inner["ok"] = PublicValue::Scalar(true);
        inner["detail_" + n] = PublicValue::Scalar("check r1c passed");
        inner["peer_count"] = PublicValue::Scalar(i);
        inner["release_marker"] = PublicValue::Scalar("KWO_X=1");
        inner["label"] = PublicValue::Scalar("ok");
        m["section_" + n] = PublicValue::Of(std::move(inner));
        break;
      }
      case 1:
        m["archived_" + n] = PublicValue::Scalar("old");
        break;
      case 2:
        m["note_" + n] = PublicValue::Scalar("flag=1");
        break;
      case 3:
        m["companion_version_" + n] = PublicValue::Scalar("0.9");
        break;
      default:
        m["field_" + n] = PublicValue::Scalar("value " + n);
        break;
    }
  }
  m["version"] = PublicValue::Scalar("0.9.1");
  m["ok"] = PublicValue::Scalar(true);
  return PublicValue::Of(std::move(m));
}

void BM_PublicForJSONMap150(benchmark::State& state) {
  // Built before the loop so that its cost stays out of the timing.
  const PublicValue v = healthLikeMap();
  for (auto _ : state) benchmark::DoNotOptimize(publicForJSON(v));
  // One item is a whole map, not a key.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublicForJSONMap150);

void BM_PublicForJSONTransfers100(benchmark::State& state) {
  std::vector<store::Transfer> ts(100);
  for (size_t i = 0; i < ts.size(); ++i) {
    store::Transfer& t = ts[i];
    t.ID = "tr_" + std::to_string(i);
    t.MerchantID = "mrc_1";
    t.WalletID = "wal_1";
    t.ToAddress = std::string(100, 'k');
    t.Amount = 1000 + i;
    t.Fee = 10;
    t.FeeMode = "auto";
    t.FeeSafety = 1.1;
    t.TxID = std::string(64, 'a');
    // At 4,000 characters each, 400,000 over the list, this field outweighs the other text.
    t.RawTxHex = std::string(4000, 'f');
    // Indexes 0, 3, up to 99 give 34 built and 66 pending.
    t.State = i % 3 == 0 ? "built" : "pending";
    t.LastStatus = "accepted";
    // A fixed time keeps the input identical between runs.
    t.CreatedAt = store::fromUnix(1767323045);
  }
  // The list is moved from here, so ts must not be read afterwards.
  const PublicValue v = PublicValue::Of(std::move(ts));
  for (auto _ : state) benchmark::DoNotOptimize(publicForJSON(v));
  // An item is one list of 100 transfers.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublicForJSONTransfers100);

}  // namespace
}  // namespace kwo::product::service
