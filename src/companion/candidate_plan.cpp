// The one-shot child's build: planning the candidates from the scanned feed, then the isolated run.
#include <set>

#include "base/gofmt.h"
#include "base/strings.h"
#include "companion/candidate_isolation.h"
#include "companion/fee_quote.h"
#include "companion/feed_scan.h"
#include "companion/local_chain.h"
#include "companion/transfer_builder.h"

namespace kwo::companion {
namespace {

// A floor checked twice in the build, against the request's total_outs and against the counted
// canonical outputs; exactly 8 passes both.
constexpr uint64_t kMinRingOutputs = 8;

// The wallet's derived secrets are wiped on every way out.
struct WipedScan {
  // Held by reference, so the scan must outlive this guard. Declaring the guard right after the
  // scan ensures that, since locals are destroyed in reverse order.
  clientScanResult& s;
  ~WipedScan() {
    for (std::string* t : {&s.wallet.Mnemonic, &s.wallet.MLKEMPriv, &s.wallet.KWOPriv}) SecureWipe(t->data(), t->size());
  }
};

}  // namespace

Result<clientIsolatedBuild> buildClientTransferWithCandidateCrashIsolation(const clientTransferRequest& request,
                                                                         const std::string& program) {
  // A chosen output skips the scan and all the checks below; buildClientTransfer gets the request
  // as it is and no child is started.
  if (request.selected_gidx) {
    auto built = KWO_TRY(buildClientTransfer(request));
    return clientIsolatedBuild{.rawTxHex = std::move(built.RawTxHex),
                               .txid = std::move(built.TxID),
                               .wtxid = std::move(built.WTxID),
                               .fee = built.Fee,
                               .selectedGIDX = *request.selected_gidx};
  }
  if (request.amount == 0) return Fail("amount required");
  if (request.memo.size() > kMemoMaxBytes) return Fail("memo exceeds 240 bytes");
  // Read in place: a copy would double the records, which a build child pays for in fresh pages.
  const clientTransferRequest& req = request;
  // An address that is blank after trimming falls back to from_address; otherwise the address goes
  // on untrimmed.
  clientScanResult scan =
      KWO_TRY(scanClientOutputs(req, TrimSpace(req.address).empty() ? req.from_address : req.address));
  WipedScan wipeScan{scan};
  clientCandidateCounts counts;
  counts.decrypted = scan.owned.size();
  for (const OwnedOutput& o : scan.owned) counts.totalDecrypted += o.Amount;
  counts.canonical = uint64_t(clientCanonicalRingOutputCount(req.outputs));

  // Kept apart from spendable so that two failures stay distinct. With 3 decrypted outputs, none
  // passing the filter gives the first error; 2 passing but both excluded gives the second. With
  // nothing decrypted neither applies, and the later checks answer.
  const std::vector<OwnedOutput> passed = clientProofSpendableOutputs(scan.owned);
  if (!scan.owned.empty() && passed.empty())
    return Fail(Sprintf(
        "kwoR1Cby no proof-spendable Xolun outputs: decrypted_outputs=%d; all candidate outputs failed crash-safe "
        "envelope filter; use the Windows stack-safe companion build",
        scan.owned.size()));

  // The set drops repeated indexes, so the count in the error below is of distinct exclusions,
  // whether or not each one matched an output.
  const std::set<uint64_t> excluded(req.excluded_gidxs.begin(), req.excluded_gidxs.end());
  std::vector<OwnedOutput> spendable;
  for (const OwnedOutput& o : passed)
    if (!excluded.contains(o.GIDX)) spendable.push_back(o);
  if (!scan.owned.empty() && !passed.empty() && spendable.empty())
    return Fail(Sprintf(
        "kwoR1Ccc all proof-spendable outputs are excluded after key-image conflict retries: excluded_gidxs=%d; "
        "refresh wallet scan after confirmed spend",
        excluded.size()));

  const clientFeeQuote quote = clientSingleInputFeeQuote(spendable, req.amount, req.max_auto_fee, req.memo);
  const uint64_t need = quote.Need;
  counts.quotedFee = quote.Fee;
  counts.proofSpendable = spendable.size();
  for (const OwnedOutput& o : spendable) counts.transferable += o.Amount;

  if (req.total_outs < kMinRingOutputs)
    return Fail(Sprintf("not enough public ring outputs yet for R1C21C privacy-ring64: need at least 8, have %d",
                        req.total_outs));
  if (counts.canonical < kMinRingOutputs)
    return Fail(Sprintf(
        "kwoR1Cby not enough canonical q28 ring decoys: need at least %d, have %d; archived/noncanonical outputs "
        "remain visible but are excluded from transfer rings",
        kMinRingOutputs, counts.canonical));
  // Tested before the balance, so a capped fee is what gets reported even when the funds are short
  // as well.
  if (quote.CappedByMaxAuto)
    return Fail(Sprintf("dynamic fee %d exceeds max_auto_fee %d", quote.Fee, req.max_auto_fee));
  // A PolicyMax of 0 means no weight limit is applied; a weight equal to the limit passes.
  if (quote.PolicyMax != 0 && quote.PolicyMax < quote.VWeight)
    return Fail(Sprintf("policy_vweight: tx vweight too high (vweight=%d max=%d inputs=%d)", quote.VWeight,
                        quote.PolicyMax, quote.InputCount));
  // The sum is tested first, then the single outputs. With need=100, outputs of 60 and 30 fail
  // here; 60 and 70 pass with 130 but fail the next check, as neither covers 100 alone; 60 and 100
  // leave the 100 as the one candidate.
  if (counts.transferable < need)
    return Fail(Sprintf("insufficient local balance: need=%d have=%d proof_spendable=%d decrypted=%d", need,
                        counts.transferable, spendable.size(), scan.owned.size()));

  std::vector<OwnedOutput> candidates;
  for (const OwnedOutput& o : spendable)
    if (o.Amount >= need) candidates.push_back(o);
  if (candidates.empty())
    return Fail(Sprintf("insufficient single proof-spendable output: need=%d proof_spendable_balance=%d "
                        "proof_spendable_outputs=%d",
                        need, counts.transferable, spendable.size()));
  // Read before the move below empties the vector, and before the cut to kCandidateCap: six
  // covering outputs count as 6 while the plan holds 4.
  counts.candidates = candidates.size();
  std::vector<uint64_t> plan;
  for (const OwnedOutput& o : clientPlanCandidates(std::move(candidates))) plan.push_back(o.GIDX);
  return clientRunCandidatePlan(req, plan, counts, program);
}

}  // namespace kwo::companion
