// Outside bytes as a feed body: bound as a scan request and as a transfer request, every record
// converted and put through the canonical test, then the decoy references of the records, of
// which no two may share an index or a wire commitment. The transfer request is also quoted, as
// if each record were an owned output whose amount is its height: the answer says "can_send"
// exactly when no guard failed, and its figures never wrap.
#include <set>
#include <string>

#include "base/checked.h"
#include "companion/answer.h"
#include "companion/feed_scan.h"
#include "companion/local_chain.h"
#include "companion/quote_routes.h"
#include "companion/read_json.h"
#include "companion/scan_request.h"
#include "fuzz.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  companion::clientScanRequest scan;
  {
    companion::JSONFields f;
    scan.bindJSON(f);
    (void)companion::decodeClientJSON(body, f);
  }
  companion::clientTransferRequest transfer;
  {
    companion::JSONFields f;
    transfer.bindJSON(f);
    (void)companion::decodeClientJSON(body, f);
  }
  for (const auto& r : scan.outputs) {
    if (auto w = companion::toWireOutput(r)) FUZZ_CHECK(w->out.ECDHInfo.size() * 2 <= r.ecdh_info.size());
    (void)companion::clientOutputRecordCanonicalRingCommitment(r);
  }
  const auto refs = companion::clientCanonicalRingDecoyRefs(scan.outputs);
  FUZZ_CHECK(refs.size() <= scan.outputs.size());
  FUZZ_CHECK(int(refs.size()) <= companion::clientCanonicalRingOutputCount(scan.outputs));
  std::set<uint64_t> gidxs;
  std::set<Hash32> commitments;
  companion::clientLocalChain chain(scan.outputs);
  for (const auto& d : refs) {
    FUZZ_CHECK(gidxs.insert(d.GIDX).second);
    auto out = chain.GetOutputByGidx(d.GIDX);
    FUZZ_CHECK(out && out->has_value());
    // The reference's commitment is its first record's; the resolver holds the last record of the
    // index, so the uniqueness is checked on the first records.
    for (const auto& r : scan.outputs) {
      if (r.gidx != d.GIDX) continue;
      auto w = companion::toWireOutput(r);
      FUZZ_CHECK(w.has_value());
      FUZZ_CHECK(commitments.insert(w->out.Commitment).second);
      break;
    }
  }

  companion::clientBalanceSplit split;
  for (const auto& r : transfer.outputs) {
    companion::OwnedOutput o;
    o.GIDX = r.gidx;
    o.Amount = r.height;
    split.totalDecrypted = SaturatingAdd(split.totalDecrypted, o.Amount);
    split.spendable.push_back(std::move(o));
  }
  const json::Value a = companion::answerJSON(companion::quoteTransferAnswer(
      transfer, split, companion::clientCanonicalRingOutputCount(transfer.outputs), false));
  FUZZ_CHECK(a.at("can_send").get<bool>() == !a.contains("policy_vweight_error"));
  const uint64_t fee = a.at("estimated_fee").get<uint64_t>(), need = a.at("need").get<uint64_t>();
  FUZZ_CHECK(fee >= a.at("dynamic_shape_fee").get<uint64_t>() && fee >= a.at("relay_floor_fee").get<uint64_t>());
  FUZZ_CHECK(need >= transfer.amount && need >= fee);
  FUZZ_CHECK(a.at("vweight").get<uint64_t>() >= transfer.memo.size());
  FUZZ_CHECK(a.contains("high_weight_transfer") == (a.at("vweight").get<uint64_t>() > 8'000'000));
  const auto& excluded = a.at("effective_excluded_gidxs");
  for (size_t i = 1; i < excluded.size(); ++i) FUZZ_CHECK(excluded[i - 1].get<uint64_t>() < excluded[i].get<uint64_t>());
  return 0;
}
