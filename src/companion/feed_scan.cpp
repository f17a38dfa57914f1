/*
 * Turns a posted feed into the wallet's own outputs and decides which of them a transfer can
 * prove. The scan derives the wallet, converts each record, opens it with the ML-KEM key and
 * collects what belongs to the wallet. The split then runs the v3 filter and the library's
 * commitment test over that list and adds up both groups. Nothing is kept between calls, and the
 * secrets in the returned wallet and outputs are the caller's to look after.
 */
#include "companion/feed_scan.h"

#include <unordered_set>

#include "base/hex.h"
#include "base/strings.h"
#include "companion/client_config.h"
#include "crypto/backend/xolunffi/xolunffi.h"
#include "wallet/scan/scan.h"
#include "wallet/txbuilder/coinselect.h"

namespace kwo::companion {
namespace {

namespace ffi = crypto::backend::xolunffi;

constexpr size_t kSpendSecretBytes = 2064;

// Exactly 64 hex digits after trimming; bad digits and a wrong length give the same error, the one
// the caller chose for its member.
Result<Hash32> hex32(std::string_view text, const ErrorId& err) {
  auto b = HexDecode(TrimSpace(text));
  if (!b || b->size() != 32) return Fail(Error(err));
  Hash32 h;
  std::copy(b->begin(), b->end(), h.begin());
  return h;
}

bool rawCommitmentLength(size_t n) { return n == ffi::kPlainRawCommitmentBytes || n == ffi::kPackedRawCommitmentBytes; }

// A transfer's prover writes each output's commitment as the one its witness derives with the
// output's amount bound into it, so derivation alone (which knows no amount) cannot reproduce it.
// Such a commitment is the witness's own when the library opens it with the witness, the asset and
// the note's amount, and refuses it for another amount (a commitment without an amount takes any).
bool witnessAmountBoundCommitment(const OwnedOutput& o) {
  auto opens = [&o](uint64_t amount) {
    return ffi::CheckMembershipOpeningV19(o.XolunRawCommitment, o.XolunSameWitnessSeed, o.XolunSpendSecret,
                                          o.XolunMaskingSeed, o.XolunAssetID, amount)
        .has_value();
  };
  // Flipping the lowest bit gives a neighbouring amount without overflow: 100 is tried against
  // 101, and 101 against 100. Without the second call a commitment that binds no amount would pass
  // as well.
  return opens(o.Amount) && !opens(o.Amount ^ 1);
}

}  // namespace

Result<clientWireOutput> toWireOutput(const clientOutputRecord& r) {
  clientWireOutput w;
  w.txid = KWO_TRY(hex32(r.txid, ErrBadTxid));
  w.out.OneTimePub = KWO_TRY(hex32(r.one_time_pub, ErrBadOneTimePub));
  w.out.Commitment = KWO_TRY(hex32(r.commitment, ErrBadCommitment));
  auto note = HexDecode(TrimSpace(r.ecdh_info));
  if (!note) return Fail(Error(ErrBadECDHInfo));
  w.out.ECDHInfo = std::move(*note);
  return w;
}

Result<clientScanResult> scanClientOutputs(const clientScanRequest& req) { return scanClientOutputs(req, req.address); }

Result<clientScanResult> scanClientOutputs(const clientScanRequest& req, std::string_view address) {
  clientScanResult res;
  res.wallet = KWO_TRY(deriveClientConfig(req.network, req.mnemonic));
  // Done before the scan, so a wrong mnemonic costs no decryption. An address that is empty after
  // trimming skips the check.
  if (const std::string_view want = TrimSpace(address); !want.empty() && want != res.wallet.Address)
    return Fail(Error(ErrAddressMismatch));
  wallet::scan::Scanner sc;
  if (auto k = HexDecode(res.wallet.MLKEMPriv)) sc.MLKEMPriv = std::move(*k);
  std::unordered_set<uint64_t> seen;
  seen.reserve(req.outputs.size());
  for (const clientOutputRecord& r : req.outputs) {
    auto w = toWireOutput(r);
    if (!w) continue;
    // Comes after the conversion so that a malformed record does not claim its index. Given index
    // 7 malformed, then valid, then valid again, the second is scanned and the third dropped.
    if (!seen.insert(r.gidx).second) continue;
    auto owned = sc.ScanXolunNativeOutputWithContext(w->out, w->txid, r.gidx, r.vout);
    if (!owned) continue;
    for (OwnedOutput& o : *owned) {
      // The scanner is not given the height, so it is filled in from the record.
      o.Height = r.height;
      res.owned.push_back(std::move(o));
    }
  }
  // The loop has no early return, so this is reached whatever the records held. The hex form of
  // the key stays in res.wallet for the caller to wipe.
  SecureWipe(sc.MLKEMPriv.data(), sc.MLKEMPriv.size());
  return res;
}

bool clientOutputV19NativeOpenable(const OwnedOutput& o) {
  if (!o.XolunV3) return false;
  // The length tests come first because they are cheap and keep odd-sized material away from the
  // library.
  if (!rawCommitmentLength(o.XolunRawCommitment.size()) || o.XolunSpendSecret.size() != kSpendSecretBytes ||
      o.XolunSameWitnessSeed.size() != ffi::kWitnessSeedBytes || o.XolunMaskingSeed.size() != ffi::kWitnessSeedBytes)
    return false;
  if (!ffi::ValidateMembershipCommitmentV19(o.XolunRawCommitment)) return false;
  const ffi::Output d = ffi::DeriveMembershipCommitmentV19(o.XolunSameWitnessSeed, o.XolunSpendSecret);
  if (!d.status) return false;
  // A block reward matches byte for byte and skips the two opening calls that a transfer output
  // needs.
  return d.bytes == o.XolunRawCommitment || witnessAmountBoundCommitment(o);
}

std::vector<OwnedOutput> clientFilterNativeOpenableV19(std::span<const OwnedOutput> outs) {
  std::vector<OwnedOutput> keep;
  for (const OwnedOutput& o : outs)
    if (clientOutputV19NativeOpenable(o)) keep.push_back(o);
  return keep;
}

std::vector<OwnedOutput> clientProofSpendableOutputs(std::span<const OwnedOutput> owned) {
  return clientFilterNativeOpenableV19(wallet::txbuilder::filterXolunV3Spendable(owned));
}

clientBalanceSplit clientSplitBalance(std::span<const OwnedOutput> owned) {
  clientBalanceSplit s;
  for (const OwnedOutput& o : owned) s.totalDecrypted += o.Amount;
  s.spendable = clientProofSpendableOutputs(owned);
  for (const OwnedOutput& o : s.spendable) s.transferable += o.Amount;
  s.archivedOutputs = owned.size() - s.spendable.size();
  // The spendable outputs are a subset of the owned ones, so neither difference goes below zero.
  // Amounts 70 and 30 with just the first openable give 100 decrypted, 70 transferable and one
  // archived output worth 30.
  s.archivedBalance = s.totalDecrypted - s.transferable;
  return s;
}

}  // namespace kwo::companion
