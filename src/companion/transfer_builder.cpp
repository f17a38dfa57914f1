/*
 * Builds a signed private transfer from a request and the output feed it carries.
 * buildClientTransfer scans the feed with the request's wallet, narrows the owned outputs to those
 * that may be spent, quotes a fee and checks the limits, then loads the outputs into a temporary
 * store that the transaction builder draws on. It builds, measures the fee the finished
 * transaction needs, and builds again at a higher fee until the two agree. Wallet secrets and the
 * signing key are wiped by guards on every way out.
 */
#include "companion/transfer_builder.h"

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/gofmt.h"
#include "base/hex.h"
#include "base/strings.h"
#include "companion/feed_scan.h"
#include "crypto/signature.h"
#include "wallet/recipient.h"
#include "wallet/txbuilder/txbuilder.h"

namespace kwo::companion {
namespace {

// The smallest usable ring pool. It is tested three times: on the request's total_outs, on the
// canonical outputs counted in the feed, and on the decoys left in the local chain.
inline constexpr int kMinRingOutputs = 8;

// Secrets wiped on every return path; each guard is declared after what it wipes, so it runs
// before that is destroyed.
struct WipedTexts {
  // Keeps pointers, not copies: the strings must outlive the guard and stay where they are. What
  // is wiped is their content at the time the guard ends.
  explicit WipedTexts(std::initializer_list<std::string*> t) : texts(t) {}
  ~WipedTexts() {
    for (std::string* s : texts) SecureWipe(s->data(), s->size());
  }
  std::vector<std::string*> texts;
};
struct WipedKey {
  explicit WipedKey(Bytes& k) : key(k) {}
  ~WipedKey() { SecureWipe(key); }
  Bytes& key;
};

// Overflow gives the largest uint64_t instead of wrapping. With a fee of 10 and an amount of 2^64
// - 5, a wrapped need would be 5 and pass the balance check; the saturated one is refused unless
// the balance is at the maximum too.
uint64_t saturatingSum(uint64_t a, uint64_t b) { return CheckedAdd(a, b).value_or(~uint64_t{0}); }

std::unexpected<Error> insufficient(uint64_t need, uint64_t have) {
  return Fail(Sprintf("insufficient local balance: need=%d have=%d", need, have));
}

}  // namespace

// Bad hex and a wrong length give the same error. On success the caller owns the key bytes and
// must wipe them.
Result<Bytes> clientSigningKeyFromHex(std::string_view hex) {
  auto key = HexDecode(hex);
  if (!key || key->size() != crypto::kDilithium2PrivKeyBytes) {
    // Hex that decoded to the wrong length may still be key material, so it is wiped before the
    // refusal.
    if (key) SecureWipe(*key);
    return Fail("bad kwo private key");
  }
  return std::move(*key);
}

Result<clientBuiltTransfer> buildClientTransfer(const clientTransferRequest& request, const clientBuildSeams& seams) {
  // Read in place: a copy would double the records, which a build child pays for in fresh pages.
  const clientTransferRequest& r = request;

  if (r.amount == 0) return Fail("amount required");
  // The limit counts bytes, not characters, so 100 three-byte characters make 300 bytes and are
  // refused.
  if (r.memo.size() > kMemoMaxBytes) return Fail("memo exceeds 240 bytes");

  // An address that is empty or only blanks falls back to from_address. Trimming serves the test
  // alone; the address is passed on as it came.
  auto scan = KWO_TRY(scanClientOutputs(r, TrimSpace(r.address).empty() ? r.from_address : r.address));
  WipedTexts wipeWallet{&scan.wallet.Mnemonic, &scan.wallet.MLKEMPriv, &scan.wallet.KWOPriv};
  // Counted before scan.owned is moved away below; the error for an empty selection needs the
  // number.
  const size_t decrypted = scan.owned.size();
  const int canonical = clientCanonicalRingOutputCount(r.outputs);

  // The feed may carry a newer wire commitment for an output than its note does; the proof must
  // open the one the chain publishes.
  auto rebound = clientRebindSpendTimeWireCommitmentsR1N(std::move(scan.owned), r.outputs);
  const std::vector<OwnedOutput> spendable = clientProofSpendableOutputs(rebound.outputs);

  const std::set<uint64_t> excluded(r.excluded_gidxs.begin(), r.excluded_gidxs.end());
  // Without this check the filter below would drop the chosen output and report the wrong reason.
  if (r.selected_gidx && excluded.contains(*r.selected_gidx))
    return Fail(Sprintf("kwoR1Ccc selected_gidx %d was excluded after key-image conflict", *r.selected_gidx));
  // Without a selection every spendable output that is not excluded stays: from 5, 7 and 9 with 7
  // excluded, 5 and 9 remain. With 9 selected only 9 remains, and the break keeps a repeated
  // record from entering twice.
  std::vector<OwnedOutput> left;
  for (const OwnedOutput& o : spendable) {
    if (excluded.contains(o.GIDX)) continue;
    if (r.selected_gidx && o.GIDX != *r.selected_gidx) continue;
    left.push_back(o);
    if (r.selected_gidx) break;
  }
  if (decrypted > 0 && left.empty())
    return Fail(Sprintf("kwoR1Cby no proof-spendable Xolun outputs: decrypted_outputs=%d; all candidate outputs "
                        "failed witness commitment opening",
                        decrypted));

  // Quoted over the filtered outputs only, so the fee and the input choice rest on what the store
  // will hold.
  const clientFeeQuote quote = clientSingleInputFeeQuote(left, r.amount, r.max_auto_fee, r.memo);
  uint64_t balance = 0;
  for (const OwnedOutput& o : left) balance = saturatingSum(balance, o.Amount);
  if (r.total_outs < uint64_t(kMinRingOutputs))
    return Fail(Sprintf("not enough public ring outputs yet for R1C21C privacy-ring64: need at least 8, have %d",
                        r.total_outs));
  if (canonical < kMinRingOutputs)
    return Fail(Sprintf("kwoR1Cby not enough canonical q28 ring decoys: need at least %d, have %d", kMinRingOutputs,
                        canonical));
  if (quote.CappedByMaxAuto)
    return Fail(Sprintf("dynamic fee %d exceeds max_auto_fee %d", quote.Fee, r.max_auto_fee));
  // A PolicyMax of 0 means no weight limit applies.
  if (quote.PolicyMax != 0 && quote.PolicyMax < quote.VWeight)
    return Fail(Sprintf("policy_vweight: tx vweight too high (vweight=%d max=%d inputs=%d)", quote.VWeight,
                        quote.PolicyMax, quote.InputCount));
  if (balance < quote.Need) return insufficient(quote.Need, balance);

  // Holds only the filtered outputs, so an excluded or unselected one is never offered for
  // spending. The decoy chain, by contrast, is made from the whole feed.
  clientEphemeralWalletStore store;
  for (const OwnedOutput& o : left) store.Insert(o);
  clientLocalChain chain(r.outputs);
  if (chain.decoys.size() < size_t(kMinRingOutputs))
    return Fail(Sprintf("kwoR1Cby canonical q28 decoy pool too small after filtering: need=%d have=%d",
                        kMinRingOutputs, chain.decoys.size()));

  // Decoded only after the checks above, so a request refused there never has its binary key in
  // memory.
  Bytes signingKey = KWO_TRY(clientSigningKeyFromHex(scan.wallet.KWOPriv));
  WipedKey wipeKey(signingKey);

  // The memo is only counted (length check and quote): the recipient output carries none.
  const wallet::txbuilder::Recipient recipient =
      KWO_TRY(wallet::BuildRecipientForRingAddressWithMemo(r.to_address, r.amount, 0, r.memo));

  wallet::txbuilder::TxBuilder builder;
  // The builder keeps plain pointers; store and chain must outlive it.
  builder.Store = &store;
  builder.Selector = &chain;
  builder.Resolver = &chain;

  const auto relayFee = seams.relayFee ? seams.relayFee : clientRequiredRelayFeeForTx;
  uint64_t fee = quote.Fee;
  // Each further round starts at a strictly higher fee. For example, a quote of 100 whose
  // transaction needs 120 is rebuilt at 120; if that one needs 118 it is returned with fee 120.
  // The cap ends a search that does not settle.
  for (int builds = 0;; ++builds) {
    if (builds >= kMaxFeeBuilds) return Fail("client-side fee convergence failed after relay-feerate iterations");
    // Checked every round, since a raised fee can exceed a balance that covered the quote.
    const uint64_t need = saturatingSum(fee, r.amount);
    if (balance < need) return insufficient(need, balance);

    wallet::txbuilder::SendRequest send;
    send.Recipients = {recipient};
    send.ManualFee = fee;
    // A copy for this round; signingKey itself must survive for the next one.
    send.KWOPrivateKey = signingKey;
    send.ChangeAddress = scan.wallet.Address;
    send.RecipientBuilder = [](const std::string& address, uint64_t amount, uint32_t index) {
      return wallet::BuildRecipientForRingAddress(address, amount, index);
    };
    send.PreferXolunV3 = true;
    send.DisableXolunNativeFallback = true;
    if (seams.beforeBuild) seams.beforeBuild(store);
    auto tx = builder.CreatePrivacyTx(&send);
    // Wiped before the result is looked at, so a failed build leaves no key copy behind either.
    SecureWipe(send.KWOPrivateKey.data(), send.KWOPrivateKey.size());
    if (!tx) return Fail(tx.error());

    const clientRelayFeeResult required = relayFee(&*tx);
    if (!required.status) {
      (void)store.ClearFrozen();  // never fails; the build is over either way
      return Fail(required.status.error());
    }
    // The fee returned is the one the transaction was built with, which may be above the required
    // one.
    if (required.value.Fee <= fee)
      return clientBuiltTransfer{HexEncode(tx->SerializeFull()), HexEncode(tx->TxID()), HexEncode(tx->WTxID()), fee};

    // The trial spent its input at a fee nodes would refuse: release it so the next build may
    // spend the same output again.
    (void)store.ClearFrozen();  // never fails
    // The quote was held to max_auto_fee earlier, but the measured fee can be higher, so the cap
    // is applied again; 0 means no cap.
    if (r.max_auto_fee != 0 && required.value.Fee > r.max_auto_fee)
      return Fail(Sprintf("relay-feerate-aligned fee %d exceeds max_auto_fee %d (actual_vweight=%d min_relay=%d)",
                          required.value.Fee, r.max_auto_fee, required.value.VWeight, clientMinRelayFeeRate()));
    fee = required.value.Fee;
  }
}

}  // namespace kwo::companion
