// Wallet builds: the transfer builder over the wallet database, with the frozen-output bookkeeping
// that ties each build's input to its txid; and the decoy source and resolver over the local chain.
#include "wallet/send.h"

#include <algorithm>
#include <set>

#include "base/gofmt.h"
#include "base/hex.h"
#include "base/strings.h"
#include "chain/chain.h"
#include "chain/engine_lock.h"
#include "chainstate/chainstate.h"
#include "chainstate/outset.h"
#include "wallet/keyimage.h"
#include "wallet/recipient.h"
#include "wallet/send_testhook.h"
#include "wallet/ringwallet.h"
#include "wallet/sync.h"
#include "wallet/txbuilder/txbuilder.h"

namespace kwo::wallet {

namespace {

// The Dilithium2 private key length in the packed form the wallet file stores.
constexpr size_t kDilithium2PrivBytes = 2528;

BuiltSend failed(Error e, Hash32 txid = {}) { return BuiltSend{txid, std::nullopt, std::move(e)}; }

std::set<uint64_t> gidxSet(const std::vector<store::OwnedOutput>& outs) {
  std::set<uint64_t> s;
  for (const auto& o : outs) s.insert(o.GIDX);
  return s;
}

// Outputs frozen now that were not frozen before.
std::vector<store::OwnedOutput> newlyFrozen(const std::vector<store::OwnedOutput>& now, const std::set<uint64_t>& before) {
  std::vector<store::OwnedOutput> out;
  for (const auto& o : now) {
    if (!before.contains(o.GIDX)) out.push_back(o);
  }
  return out;
}

// Of the outputs frozen during a build, the ones the transaction spends: those whose key image is
// one of its inputs'. Another process's build may have frozen outputs in the meantime; they are
// not this transaction's. An output whose key image cannot be told is kept, as the freeze may be
// this build's. The kept ones carry their key images.
std::vector<store::OwnedOutput> spentBy(const wire::XolunNativeTxV1& tx, std::vector<store::OwnedOutput> fresh,
                                        store::SQLiteStore* st, const std::string& address) {
  std::set<Hash32> inputs;
  for (const wire::TxInXolunNative& in : tx.Vin) inputs.insert(in.KeyImage);
  std::vector<store::OwnedOutput> out;
  for (store::OwnedOutput& o : fresh) {
    if (o.KeyImage.size() != 32) {
      auto ki = DeriveOutputKeyImage(o, address);
      if (!ki) {
        out.push_back(std::move(o));
        continue;
      }
      o.KeyImage.assign(ki->begin(), ki->end());
      (void)st->SetKeyImage(o.GIDX, o.KeyImage);  // the sync derives it again when this fails
    }
    Hash32 ki{};
    std::copy(o.KeyImage.begin(), o.KeyImage.end(), ki.begin());
    if (inputs.contains(ki)) out.push_back(std::move(o));
  }
  return out;
}

void unfreeze(store::SQLiteStore* st, const std::vector<store::OwnedOutput>& outs) {
  // A release that fails leaves the mark; the refresh of sent transactions or the operator's
  // next sync settles it, and the build's own error is what the caller must see.
  for (const auto& o : outs) (void)st->ClearFrozenByGIDX(o.GIDX);
}

}  // namespace

Error autoFeeExceeds(uint64_t fee, uint64_t max) {
  return Error(ErrAutoFeeExceedsMax, Sprintf("auto fee %d exceeds max-auto-fee %d", fee, max));
}

BuiltSend buildXolunNativeFromWalletSelected(decoy::Selector* sel, wire::XolunOutputByGidxResolver* resolver,
                                             const std::string& walletDir, const std::string& to, uint64_t amount,
                                             uint64_t fee, const std::string& memo,
                                             const std::vector<store::OwnedOutput>& selected,
                                             const std::string& selectionHint) {
  auto opened = OpenRingSQLite(walletDir);
  if (!opened) return failed(opened.error());
  struct closer {
    store::SQLiteStore* st;
    ~closer() { st->Close(); }
  } close{opened->Store.get()};
  store::SQLiteStore* st = opened->Store.get();

  auto before = st->ListFrozen();
  if (!before) return failed(before.error());
  const std::set<uint64_t> frozenBefore = gidxSet(*before);

  auto key = HexDecode(opened->Config.KWOPriv);
  if (!key || key->size() != kDilithium2PrivBytes) return failed(Error(ErrBadDilithiumKey));

  auto payee = BuildRecipientForRingAddressWithMemo(to, amount, 0, memo);
  if (!payee) return failed(payee.error());

  txbuilder::TxBuilder b;
  b.Store = st;
  b.Selector = sel;
  b.Resolver = resolver;
  b.KWOPrivateKey = *key;
  txbuilder::SendRequest req;
  req.Recipients = {std::move(*payee)};
  req.ManualFee = fee;
  req.KWOPrivateKey = *key;
  req.ChangeAddress = opened->Config.Address;
  req.RecipientBuilder = [](const std::string& a, uint64_t v, uint32_t i) {
    return BuildRecipientForRingAddress(a, v, i);
  };
  req.SelectedOutputs = selected;
  req.SelectionHint = TrimSpace(selectionHint).empty() ? std::string(kDefaultSelectionHint) : selectionHint;
  req.PreferXolunV3 = true;
  req.DisableXolunNativeFallback = true;

  // A failing builder releases the inputs it froze itself; anything else frozen meanwhile is
  // another build's.
  auto tx = b.CreatePrivacyTx(&req);
  if (!tx) return failed(tx.error());
  SendTestHook("frozen");
  const Hash32 txid = tx->TxID();
  auto now = st->ListFrozen();
  if (!now) return failed(now.error(), txid);
  const auto fresh = spentBy(*tx, newlyFrozen(*now, frozenBefore), st, opened->Config.Address);
  if (fresh.empty()) return failed(Error(ErrNoTrackedInputs), txid);
  if (auto rec = st->RecordSentInputs(txid, fresh); !rec) {
    unfreeze(st, fresh);
    return failed(rec.error(), txid);
  }
  SendTestHook("tracked");
  return BuiltSend{txid, std::move(*tx), std::nullopt};
}

BuiltSend buildXolunNativeFromWallet(decoy::Selector* sel, wire::XolunOutputByGidxResolver* resolver,
                                     const std::string& walletDir, const std::string& to, uint64_t amount,
                                     uint64_t fee, const std::string& memo) {
  return buildXolunNativeFromWalletSelected(sel, resolver, walletDir, to, amount, fee, memo, {},
                                            std::string(kDefaultSelectionHint));
}

namespace {
// The node's decoy and ring-member calls share one client that the caller owns; the adapters hold
// it as a shared pointer, so hand them one that does not own it.
std::shared_ptr<rpcclient::Client> borrowed(rpcclient::Client* c) {
  return std::shared_ptr<rpcclient::Client>(c, [](rpcclient::Client*) {});
}
}  // namespace

BuiltSend BuildXolunNativeFromWalletRPCWithMemoSelected(rpcclient::Client* client, const std::string& walletDir,
                                                        const std::string& to, uint64_t amount, uint64_t fee,
                                                        const std::string& memo,
                                                        const std::vector<store::OwnedOutput>& selected,
                                                        const std::string& selectionHint) {
  if (client == nullptr) return failed(Error(rpcclient::ErrNilClient));
  rpcclient::RPCDecoySelector sel(borrowed(client));
  rpcclient::RPCOutputResolver res(borrowed(client));
  return buildXolunNativeFromWalletSelected(&sel, &res, walletDir, to, amount, fee, memo, selected, selectionHint);
}

BuiltSend BuildXolunNativeFromWalletRPCWithMemo(rpcclient::Client* client, const std::string& walletDir,
                                                const std::string& to, uint64_t amount, uint64_t fee,
                                                const std::string& memo) {
  return BuildXolunNativeFromWalletRPCWithMemoSelected(client, walletDir, to, amount, fee, memo, {},
                                                       std::string(kDefaultSelectionHint));
}

BuiltSend BuildXolunNativeFromWalletChainWithMemo(chain::Chain* c, const std::string& walletDir, const std::string& to,
                                                  uint64_t amount, uint64_t fee, const std::string& memo) {
  if (c == nullptr) return failed(Error(ErrNilChain));
  outsetSelector sel(c);
  ChainResolver res(c);
  return buildXolunNativeFromWallet(&sel, &res, walletDir, to, amount, fee, memo);
}

Result<std::vector<decoy::DecoyRef>> outsetSelector::SelectDecoys(int count, std::span<const uint64_t> exclude) {
  if (Chain == nullptr) return Fail(ErrChainStateUnavailable);
  if (count <= 0) return std::vector<decoy::DecoyRef>{};
  uint64_t n = 0;
  uint64_t tip = 0;
  {
    chain::ReaderLock lock(Chain->engineMu);
    if (Chain->RingState == nullptr || Chain->RingState->OutSet == nullptr) return Fail(ErrChainStateUnavailable);
    n = KWO_TRY(Chain->RingState->OutSet->GetOutCount());
    if (auto head = Chain->Head(); head) {
      if (auto bi = Chain->GetBI(*head); bi && bi->has_value() && (*bi)->Height > 0) {
        tip = static_cast<uint64_t>((*bi)->Height);
      }
    }
  }
  if (n == 0) return Fail(decoy::ErrInsufficientDecoys);
  const std::set<uint64_t> excluded(exclude.begin(), exclude.end());
  std::set<uint64_t> chosen;
  std::vector<decoy::DecoyRef> out;
  const uint64_t want = static_cast<uint64_t>(count);
  for (uint64_t tries = std::max<uint64_t>(768 * want, 4096); tries > 0; --tries) {
    if (out.size() == want) return out;
    const uint64_t g = KWO_TRY(decoy::DrawBelow(Rand, n));
    if (excluded.contains(g) || chosen.contains(g)) continue;
    std::optional<chainstate::StoredOutput> got;
    {
      chain::ReaderLock lock(Chain->engineMu);
      if (Chain->RingState == nullptr || Chain->RingState->OutSet == nullptr) return Fail(ErrChainStateUnavailable);
      auto r = Chain->RingState->OutSet->GetOutput(g);
      if (!r || !r->has_value()) continue;
      got = std::move(**r);
    }
    if (!KWO_TRY(decoy::AcceptsHeightByAgeMixture(got->Meta.Height, tip))) continue;
    chosen.insert(g);
    out.push_back(decoy::DecoyRef{.GIDX = g, .TxID = got->Meta.TxID, .Height = got->Meta.Height});
  }
  if (out.size() == want) return out;
  return Fail(Error(decoy::ErrInsufficientDecoys,
                    Sprintf("%s: need=%d have=%d total_outputs=%d model=%s marker=%s",
                            decoy::ErrInsufficientDecoys.text, count, out.size(), n, kDecoyModel, kDecoyMarker)));
}

Result<std::optional<wire::TxOutXolunNative>> ChainResolver::GetOutputByGidx(uint64_t gidx) {
  if (Chain == nullptr) return Fail(ErrChainStateUnavailable);
  chain::ReaderLock lock(Chain->engineMu);
  if (Chain->RingState == nullptr || Chain->RingState->OutSet == nullptr) return Fail(ErrChainStateUnavailable);
  auto got = KWO_TRY(Chain->RingState->OutSet->GetOutput(gidx));
  if (!got) return std::optional<wire::TxOutXolunNative>();
  return std::optional<wire::TxOutXolunNative>(std::move(got->Out));
}

}  // namespace kwo::wallet

namespace kwo::wallet {

Status MarkRingWalletInputsSpentElsewhereForTx(const std::string& walletDir, const Hash32& txid) {
  auto opened = KWO_TRY(OpenRingSQLite(walletDir));
  auto marked = opened.Store->MarkTrackedInputsSpentElsewhere(txid);
  opened.Store->Close();
  if (!marked) return Fail(marked.error());
  return Ok();
}

}  // namespace kwo::wallet
