/*
 * Keeps ring wallets in memory, one per directory, and answers wallet operations from them and
 * from queued scripts. open() logs an operation's name, hands out a queued failure if there is
 * one, and only then looks up the wallet; it, takeFailure() and plan() run under the caller's lock
 * on mu_. Building a transfer or preparation freezes the chosen outputs and tracks them under the
 * new txid, and clearing that txid unfreezes those still unspent. Tests add outputs and scripts
 * first, then run the operations, which consume queued entries in order.
 */
#include "product/support/fake_ring_wallet.h"

#include <algorithm>
#include <utility>

#include "base/gofmt.h"
#include "base/hex.h"
#include "base/strings.h"
#include "base/checked.h"
#include "wallet/recipient.h"
#include "wallet/sent.h"
#include "wallet/store/sqlite_store.h"
#include "wallet/txbuilder/coinselect.h"
#include "wallet/txbuilder/txbuilder.h"

namespace kwo::product::testing {

using wallet::store::OwnedOutput;
using wallet::store::SentTransaction;

OwnedOutput FakeRingWallet::NoteOutput(uint64_t gidx, uint64_t height, uint64_t amount) {
  OwnedOutput o;
  o.GIDX = gidx;
  o.Height = height;
  o.Amount = amount;
  // The fill keeps only the low byte of gidx, so outputs 0 and 256 get the same TxID and key
  // image. The key image uses gidx + 1, which sets it apart from the TxID of the same output.
  o.TxID.fill(static_cast<uint8_t>(gidx));
  o.KeyImage = Bytes(32, static_cast<uint8_t>(gidx + 1));
  o.XolunV3 = true;
  o.XolunRawCommitment = Bytes(911, 1);
  o.XolunSpendSecret = Bytes(2064, 2);
  o.XolunSameWitnessSeed = Bytes(32, 3);
  o.XolunMaskingSeed = Bytes(32, 4);
  return o;
}

Error FakeRingWallet::ShortOfFunds(uint64_t need, uint64_t have) {
  // Built on the same ErrInsufficientFunds as the "largest spendable output" message of the build
  // below, so the two differ in text and not in kind.
  return Error(wallet::txbuilder::ErrInsufficientFunds, Sprintf("insufficient funds: need=%d have=%d", need, have));
}
Error FakeRingWallet::AutoFeeAboveCap(uint64_t fee, uint64_t cap) {
  return Error(Sprintf("auto fee %d exceeds max-auto-fee %d", fee, cap));
}
Error FakeRingWallet::NotEnoughForPreparation() { return Error(wallet::ErrPreparationNotEnoughOutputs); }
Error FakeRingWallet::NoPreparationBatchFits() { return Error(wallet::ErrPreparationNoBatch); }

std::string FakeRingWallet::AddWallet(const std::string& dir) {
  const params::ChainParams p = params::Active("mainnet");
  wallet::RingWalletConfig cfg = wallet::GenerateRingWalletConfig(&p).value();
  MutexLock l(mu_);
  // Only the address is kept from the generated config. For a directory already present just the
  // address changes, and its outputs and records stay.
  wallets_[dir].address = cfg.Address;
  return cfg.Address;
}

void FakeRingWallet::AddOutputs(const std::string& dir, std::vector<OwnedOutput> outs) {
  MutexLock l(mu_);
  // An output with a known GIDX is replaced, flags included, unlike in a sync, which leaves it
  // alone. The directory must have been added before, as at() throws otherwise.
  for (OwnedOutput& o : outs) wallets_.at(dir).outputs[o.GIDX] = std::move(o);
}

void FakeRingWallet::ScriptSync(const std::string& dir, std::vector<OwnedOutput> outs, uint64_t tipHeight,
                                uint64_t outputCount) {
  MutexLock l(mu_);
  Wallet& w = wallets_.at(dir);
  // Held back until the next sync moves them into the wallet; a second call before that sync
  // replaces the first set.
  w.discoverable = std::move(outs);
  w.tipHeight = tipHeight;
  w.outputCount = outputCount;
}

void FakeRingWallet::TrackInputs(const std::string& dir, const Hash32& txid, const std::vector<uint64_t>& gidxs) {
  MutexLock l(mu_);
  Wallet& w = wallets_.at(dir);
  // The outputs must be in the wallet already: at() throws on an unknown gidx, before anything is
  // tracked under txid.
  for (uint64_t g : gidxs) w.outputs.at(g).IsFrozen = true;
  w.tracked[HexEncode(txid)] = gidxs;
}

void FakeRingWallet::ScriptDiagnosis(wallet::AutoFeeDiagnostics d) {
  MutexLock l(mu_);
  diagnosis_ = std::move(d);
  // Queued diagnoses would be served ahead of this one, so they are dropped and d answers every
  // estimate until the next script.
  nextDiagnoses_.clear();
}

void FakeRingWallet::ScriptNextBuildInputs(std::vector<uint64_t> gidxs) {
  MutexLock l(mu_);
  // Each list serves one build and replaces its coin selection; builds after the queue runs out
  // choose for themselves again.
  nextBuildInputs_.push_back(std::move(gidxs));
}

void FakeRingWallet::ScriptDiagnoses(std::vector<wallet::AutoFeeDiagnostics> ds) {
  MutexLock l(mu_);
  nextDiagnoses_ = std::move(ds);
}

void FakeRingWallet::FailNext(const std::string& op, Error err) {
  MutexLock l(mu_);
  // Failures queue up per operation, and each is spent by one call. The name must be exactly the
  // one the operation logs, or the failure stays in the queue.
  failures_[op].push_back(std::move(err));
}

std::vector<std::string> FakeRingWallet::Calls() const {
  MutexLock l(mu_);
  return calls_;
}

std::optional<Error> FakeRingWallet::takeFailure(const std::string& op) {
  // Logged before the failure is looked up, so Calls() includes the calls that fail.
  calls_.push_back(op);
  auto it = failures_.find(op);
  if (it == failures_.end() || it->second.empty()) return std::nullopt;
  Error e = it->second.front();
  it->second.erase(it->second.begin());
  return e;
}

Result<FakeRingWallet::Wallet*> FakeRingWallet::open(const std::string& op, const std::string& dir) {
  // A queued failure comes before the lookup, so it is reported even when the directory has no
  // wallet.
  if (auto e = takeFailure(op)) return Fail(*e);
  auto it = wallets_.find(dir);
  if (it == wallets_.end())
    return Fail(Error(wallet::ErrWalletFileMissing,
                      "open " + wallet::RingWalletPath(dir) + ": No such file or directory"));
  // Points into wallets_, so the caller may use it only while it still holds mu_.
  return &it->second;
}

Result<wallet::RingWalletConfig> FakeRingWallet::GenerateRingWalletConfig(const params::ChainParams* p) {
  {
    // The lock covers only the log and the failure queue; the real key generation runs without it.
    MutexLock l(mu_);
    if (auto e = takeFailure("GenerateRingWalletConfig")) return Fail(*e);
  }
  return wallet::GenerateRingWalletConfig(p);
}

Result<wallet::RingWalletConfig> FakeRingWallet::RingWalletConfigFromMnemonic(const params::ChainParams* p,
                                                                              std::string_view mnemonic) {
  {
    MutexLock l(mu_);
    if (auto e = takeFailure("RingWalletConfigFromMnemonic")) return Fail(*e);
  }
  return wallet::RingWalletConfigFromMnemonic(p, mnemonic);
}

bool FakeRingWallet::HasRingWallet(const std::string& dir) {
  MutexLock l(mu_);
  // A bool cannot carry an error, so this call is logged but takes nothing from the failure queue.
  calls_.push_back("HasRingWallet");
  return wallets_.count(dir) != 0;
}

wallet::SyncOutcome FakeRingWallet::SyncRingWalletFromSource(rpcclient::Client* /*client*/, const std::string& dir,
                                                             uint64_t /*limit*/, uint64_t /*batch*/) {
  MutexLock l(mu_);
  wallet::SyncOutcome out;
  auto w = open("SyncRingWalletFromSource", dir);
  if (!w) {
    // Discoverable outputs and checkpoints stay as they were, so the next sync can still deliver
    // them.
    out.Err = w.error();
    return out;
  }
  for (OwnedOutput& o : (*w)->discoverable) {
    // emplace() does nothing when the GIDX is known, so an output's spent and frozen flags survive
    // being found again and only new ones are counted.
    if ((*w)->outputs.emplace(o.GIDX, o).second) ++out.Discovered;
  }
  (*w)->discoverable.clear();
  (*w)->checkpointHeight = std::max((*w)->checkpointHeight, (*w)->tipHeight);
  (*w)->checkpointCount = std::max((*w)->checkpointCount, (*w)->outputCount);
  // The discoverable list is now empty, so a repeated sync finds 0. The checkpoints only move
  // forward: after height 100, a scripted tip of 90 leaves 100.
  return out;
}

Result<int64_t> FakeRingWallet::RefreshRingWalletTxStatuses(rpcclient::Client* client, const std::string& dir,
                                                            int64_t /*limit*/) {
  MutexLock l(mu_);
  // A null client is logged but leaves a queued failure in place for the next call that has a
  // client.
  if (client == nullptr) {
    calls_.push_back("RefreshRingWalletTxStatuses");
    return Fail(wallet::ErrNilRPCClient);
  }
  KWO_TRY(open("RefreshRingWalletTxStatuses", dir));
  return int64_t{0};  // the node is not asked: no record moves
}

Result<json::Value> FakeRingWallet::RingWalletStatus(const std::string& dir) {
  MutexLock l(mu_);
  Wallet* w = KWO_TRY(open("RingWalletStatus", dir));
  uint64_t storeBalance = 0, proofBalance = 0, proofCount = 0, decrypted = 0;
  int64_t frozen = 0;
  for (const auto& [gidx, o] : w->outputs) {
    // Spent outputs count nowhere and frozen ones only by number. With unspent outputs of 50
    // (proof-spendable), 30 (not) and 20 (frozen), the decrypted total is 80, the transferable
    // balance 50 and the frozen count 1.
    if (o.IsSpent) continue;
    if (o.IsFrozen) {
      ++frozen;
      continue;
    }
    storeBalance += o.Amount;
    ++decrypted;
    if (!wallet::txbuilder::xolunV3ProofSpendable(o)) continue;
    proofBalance += o.Amount;
    ++proofCount;
  }
  std::vector<const Sent*> recent;
  for (const auto& [id, s] : w->sent) recent.push_back(&s);
  std::sort(recent.begin(), recent.end(), [](const Sent* a, const Sent* b) {
    if (a->rec.UpdatedAt != b->rec.UpdatedAt) return a->rec.UpdatedAt > b->rec.UpdatedAt;
    // Records can share an update time; the one recorded later then comes first.
    return a->seq > b->seq;
  });
  // Cut before counting, so pending_outgoing looks at the five newest records only: seven pending
  // ones report 5.
  if (recent.size() > 5) recent.resize(5);
  int64_t pending = 0;
  for (const Sent* s : recent)
    if (s->rec.State == "pending" || s->rec.State == "accepted" || s->rec.State == "built") ++pending;

  std::map<std::string, json::Value> m;
  m["address"] = w->address;
  m["db_path"] = wallet::RingWalletDBPath(dir);
  m["balance"] = proofBalance;
  m["transferable_balance"] = proofBalance;
  m["total_decrypted_balance"] = storeBalance;
  m["local_balance_total"] = storeBalance;
  m["spendable_outputs"] = proofCount;
  m["decrypted_outputs"] = decrypted;
  m["checkpoint_gidx"] = w->checkpointCount;
  m["checkpoint_height"] = w->checkpointHeight;
  m["pending_outgoing"] = pending;
  m["frozen_outputs"] = frozen;
  // Applied last, so a scripted member overrides the computed one of the same name.
  for (const auto& [k, v] : w->statusMembers) m[k] = v;
  return json::SortedObject(m);
}

void FakeRingWallet::ScriptStatusMembers(const std::string& dir, std::map<std::string, json::Value> members) {
  MutexLock l(mu_);
  // Unlike the other scripts, this creates the wallet entry when the directory is new, with an
  // empty address.
  wallets_[dir].statusMembers = std::move(members);
}

Result<std::vector<OwnedOutput>> FakeRingWallet::ListRecentOutputs(const std::string& dir, int64_t limit) {
  MutexLock l(mu_);
  Wallet* w = KWO_TRY(open("ListRecentOutputs", dir));
  std::vector<OwnedOutput> out;
  for (const auto& [gidx, o] : w->outputs) out.push_back(o);
  std::sort(out.begin(), out.end(), [](const OwnedOutput& a, const OwnedOutput& b) {
    if (a.Height != b.Height) return a.Height > b.Height;
    return a.GIDX > b.GIDX;
  });
  // Spent and frozen outputs are listed too. A limit of 0 or below means no limit.
  if (limit > 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

Status FakeRingWallet::RecordSentXolunNative(const std::string& dir, const SentTransaction& rec) {
  MutexLock l(mu_);
  Wallet* w = KWO_TRY(open("RecordSentXolunNative", dir));
  // The defaults below go into this copy. The sequence number orders records whose update times
  // are equal.
  Sent s{rec, ++seq_};
  if (s.rec.State.empty()) s.rec.State = "built";
  if (s.rec.UpdatedAt == 0) s.rec.UpdatedAt = wallet::store::UnixNow();
  // Has to follow the UpdatedAt default, so that a record given neither time gets the same value
  // for both.
  if (s.rec.CreatedAt == 0) s.rec.CreatedAt = s.rec.UpdatedAt;
  // A second record for the same TxID replaces the first one whole.
  w->sent[HexEncode(rec.TxID)] = std::move(s);
  return {};
}

Result<std::optional<SentTransaction>> FakeRingWallet::FindSentXolunNativeByIdempotencyKey(const std::string& dir,
                                                                                          std::string_view key) {
  MutexLock l(mu_);
  Wallet* w = KWO_TRY(open("FindSentXolunNativeByIdempotencyKey", dir));
  key = TrimSpace(key);
  const Sent* best = nullptr;
  // A blank key finds nothing, even when records without a key exist. Only the argument is
  // trimmed; stored keys are compared as they are.
  if (!key.empty()) {
    for (const auto& [id, s] : w->sent) {
      if (s.rec.IdempotencyKey != key) continue;
      // The latest update wins and the later recording breaks a tie, the same order the status
      // uses for its recent records.
      if (!best || s.rec.UpdatedAt > best->rec.UpdatedAt ||
          (s.rec.UpdatedAt == best->rec.UpdatedAt && s.seq > best->seq))
        best = &s;
    }
  }
  if (!best) return std::optional<SentTransaction>();
  return std::optional<SentTransaction>(best->rec);
}

Status FakeRingWallet::UpdateSentXolunNativeState(const std::string& dir, const Hash32& txid, std::string_view state,
                                                  std::string_view lastStatus, std::string_view lastError) {
  MutexLock l(mu_);
  Wallet* w = KWO_TRY(open("UpdateSentXolunNativeState", dir));
  auto it = w->sent.find(HexEncode(txid));
  // An unknown txid is not an error: the call succeeds and changes nothing.
  if (it == w->sent.end()) return {};
  it->second.rec.State = std::string(state);
  it->second.rec.LastStatus = std::string(lastStatus);
  it->second.rec.LastError = std::string(lastError);
  // Moves the record up among the recent ones of the status. Its sequence number stays, so ties
  // still follow the order of recording.
  it->second.rec.UpdatedAt = wallet::store::UnixNow();
  return {};
}

// Logs and fails under the name "ClearTrackedInputsFrozen", since that method does the work; a
// failure queued under this method's own name is not used. It takes no lock because the inner call
// does.
Status FakeRingWallet::ClearRingWalletFrozenForTx(const std::string& dir, const Hash32& txid) {
  (void)KWO_TRY(ClearTrackedInputsFrozen(dir, txid));
  return {};
}

Result<std::vector<OwnedOutput>> FakeRingWallet::ListRingWalletSentInputsForTx(const std::string& dir,
                                                                               const Hash32& txid) {
  MutexLock l(mu_);
  Wallet* w = KWO_TRY(open("ListRingWalletSentInputsForTx", dir));
  std::vector<OwnedOutput> out;
  auto it = w->tracked.find(HexEncode(txid));
  if (it == w->tracked.end()) return out;
  // Sorted in a copy, so the tracked list keeps the order in which it was recorded.
  std::vector<uint64_t> gidxs = it->second;
  std::sort(gidxs.begin(), gidxs.end());
  for (uint64_t g : gidxs) {
    // Only the index, amount, key image and frozen flag are filled in. An input no longer among
    // the outputs is still listed, by its index alone.
    OwnedOutput o;
    o.GIDX = g;
    if (auto found = w->outputs.find(g); found != w->outputs.end()) {
      o.Amount = found->second.Amount;
      o.KeyImage = found->second.KeyImage;
    }
    // Set regardless of the wallet's own flag, so inputs are reported frozen even after
    // ClearTrackedInputsFrozen has released them.
    o.IsFrozen = true;
    out.push_back(std::move(o));
  }
  return out;
}

Result<int64_t> FakeRingWallet::ClearTrackedInputsFrozen(const std::string& dir, const Hash32& txid) {
  MutexLock l(mu_);
  Wallet* w = KWO_TRY(open("ClearTrackedInputsFrozen", dir));
  int64_t changed = 0;
  auto it = w->tracked.find(HexEncode(txid));
  if (it == w->tracked.end()) return changed;
  for (uint64_t g : it->second) {
    auto found = w->outputs.find(g);
    // Every unspent tracked input counts as changed, frozen or not, as the library's update does.
    if (found == w->outputs.end() || found->second.IsSpent) continue;
    found->second.IsFrozen = false;
    ++changed;
  }
  return changed;
}

Status FakeRingWallet::DeleteTrackedInputs(const std::string& dir, const Hash32& txid) {
  MutexLock l(mu_);
  Wallet* w = KWO_TRY(open("DeleteTrackedInputs", dir));
  // Forgets the list without unfreezing anything. To release the outputs, clear them first:
  // afterwards a clear finds no list and changes nothing.
  w->tracked.erase(HexEncode(txid));
  return {};
}

Result<service::WalletSendHold> FakeRingWallet::HoldWalletSends(const std::string&, const Context&) {
  // Hands out a default hold for any directory, with no log entry and no failure from the queue.
  return service::WalletSendHold();
}

Result<wallet::RingSendQuote> FakeRingWallet::QuoteXolunNativeFromWalletRPC(rpcclient::Client* client,
                                                                            const std::string& dir,
                                                                            const std::string& to, uint64_t amount,
                                                                            uint64_t manualFee, double safety,
                                                                            uint64_t maxAutoFee,
                                                                            const std::string& memo) {
  if (client == nullptr) return Fail(rpcclient::ErrNilClient);
  {
    // The lock ends with this block because the steps below call methods that take mu_ themselves.
    // Those calls are logged too, so Calls() shows the builds and estimates a quote made.
    MutexLock l(mu_);
    if (auto e = takeFailure("QuoteXolunNativeFromWalletRPC")) return Fail(*e);
  }
  // The library's own fee loop over this wallet's steps.
  wallet::quoteSteps s;
  s.Build = [&](uint64_t fee) { return BuildXolunNativeFromWalletRPCWithMemo(client, dir, to, amount, fee, memo); };
  s.Estimate = [&](const wire::XolunNativeTxV1& tx) { return EstimateAutoFeeForTxDetailed(client, &tx, safety); };
  // Releasing unfreezes what the Build step froze, so a later build can pick the same output. Its
  // error is dropped because the step returns nothing.
  s.Release = [&](const Hash32& id) { (void)ClearRingWalletFrozenForTx(dir, id); };
  return wallet::quoteWithSteps(s, amount, manualFee, safety, maxAutoFee, memo);
}

wallet::BuiltSend FakeRingWallet::BuildXolunNativeFromWalletRPCWithMemo(rpcclient::Client* client,
                                                                        const std::string& dir, const std::string& to,
                                                                        uint64_t amount, uint64_t fee,
                                                                        const std::string& memo) {
  auto failed = [](Error e) { return wallet::BuiltSend{Hash32{}, std::nullopt, std::move(e)}; };
  if (client == nullptr) return failed(Error(rpcclient::ErrNilClient));
  MutexLock l(mu_);
  auto w = open("BuildXolunNativeFromWalletRPCWithMemo", dir);
  if (!w) return failed(w.error());
  // Run only to check the address, amount and memo; the recipient it builds is not used.
  if (auto payee = wallet::BuildRecipientForRingAddressWithMemo(to, amount, 0, memo); !payee)
    return failed(payee.error());
  auto need = CheckedAdd(amount, fee);
  // A sum past the 64-bit range is refused before any output is looked at, so *need is exact from
  // here on.
  if (!need) return failed(Error(wallet::txbuilder::ErrAmountOverflow));
  // Scripted inputs are taken as they are: neither their amounts nor their spent or frozen flags
  // are compared with the need.
  if (!nextBuildInputs_.empty()) {
    std::vector<uint64_t> gidxs = std::move(nextBuildInputs_.front());
    nextBuildInputs_.erase(nextBuildInputs_.begin());
    wire::XolunNativeTxV1 tx;
    tx.Version = 2;
    tx.Fee = fee;
    // The counter gives each build its own LockTime, so two builds with the same inputs and fee
    // are still different transactions.
    tx.LockTime = static_cast<uint32_t>(++seq_);
    for (uint64_t g : gidxs) {
      OwnedOutput& o = (*w)->outputs.at(g);
      wire::TxInXolunNative in;
      // Copies no more than the shorter of the two sizes, so a key image of unusual length cannot
      // run past either buffer.
      std::copy_n(o.KeyImage.begin(), std::min<size_t>(o.KeyImage.size(), in.KeyImage.size()), in.KeyImage.begin());
      in.RingRefsGIDX = {g};
      tx.Vin.push_back(std::move(in));
      o.IsFrozen = true;
    }
    const Hash32 id = tx.TxID();
    (*w)->tracked[HexEncode(id)] = gidxs;
    return wallet::BuiltSend{id, std::move(tx), std::nullopt};
  }
  OwnedOutput* chosen = nullptr;
  bool any = false;
  uint64_t total = 0, largest = 0;
  for (auto& [gidx, o] : (*w)->outputs) {
    if (o.IsSpent || o.IsFrozen || !wallet::txbuilder::xolunV3ProofSpendable(o)) continue;
    any = true;
    total += o.Amount;
    largest = std::max(largest, o.Amount);
    // Picks the smallest single output that covers the need: for 60 among 50, 70 and 100 it takes
    // 70. Outputs are not combined.
    if (o.Amount >= *need && (chosen == nullptr || o.Amount < chosen->Amount)) chosen = &o;
  }
  if (!any) return failed(Error("no spendable outputs"));
  // For a need of 60 with outputs of 50 and 40 the total of 90 would do, but no single output
  // does, so the message names the largest, 50. A total below the need falls through to the plain
  // shortage.
  if (chosen == nullptr && total >= *need) {
    // As the real builder says it: the wallet has enough, but a transfer spends one output.
    return failed(Error(wallet::txbuilder::ErrInsufficientFunds,
                        Sprintf("insufficient funds: need=%d have=%d (largest spendable output %d; a transfer "
                                "spends exactly one output)",
                                *need, total, largest)));
  }
  if (chosen == nullptr) return failed(ShortOfFunds(*need, total));

  wire::XolunNativeTxV1 tx;
  tx.Version = 2;
  tx.Fee = fee;
  tx.LockTime = static_cast<uint32_t>(++seq_);
  wire::TxInXolunNative in;
  std::copy_n(chosen->KeyImage.begin(), std::min<size_t>(chosen->KeyImage.size(), in.KeyImage.size()),
              in.KeyImage.begin());
  in.RingRefsGIDX = {chosen->GIDX};
  tx.Vin.push_back(std::move(in));
  // Taken once the transaction has all its parts and before it is moved into the result.
  const Hash32 id = tx.TxID();
  // Frozen only after the last failure exit, so a build that finds no output changes none. The
  // output stays out of selection until the inputs of this id are cleared.
  chosen->IsFrozen = true;
  (*w)->tracked[HexEncode(id)] = {chosen->GIDX};
  return wallet::BuiltSend{id, std::move(tx), std::nullopt};
}

Result<wallet::AutoFeeDiagnostics> FakeRingWallet::EstimateAutoFeeForTxDetailed(rpcclient::Client* client,
                                                                                const wire::XolunNativeTxV1* tx,
                                                                                double /*safety*/) {
  if (client == nullptr) return Fail(rpcclient::ErrNilClient);
  if (tx == nullptr) return Fail(wallet::ErrNilTx);
  MutexLock l(mu_);
  if (auto e = takeFailure("EstimateAutoFeeForTxDetailed")) return Fail(*e);
  if (!nextDiagnoses_.empty()) {
    // Copied into the standing diagnosis, so the last queued one repeats: A and B queued give A,
    // B, B.
    diagnosis_ = nextDiagnoses_.front();
    nextDiagnoses_.erase(nextDiagnoses_.begin());
  }
  if (!diagnosis_) return Fail(Error("fake ring wallet: no fee diagnosis scripted"));
  return *diagnosis_;
}

// Stands for a wallet with no scripted preparation, so it ends in an error in every case. op is
// the caller's name, used for the log and the failure queue.
Result<wallet::PreparationPlan> FakeRingWallet::plan(const std::string& op, const std::string& dir) {
  Wallet* w = KWO_TRY(open(op, dir));
  size_t spendable = 0;
  // Adds 1 for each output neither spent nor frozen. Fewer than two is "not enough outputs"; with
  // two or more the answer is that no batch fits.
  for (const auto& [gidx, o] : w->outputs) spendable += !o.IsSpent && !o.IsFrozen;
  if (spendable < 2) return Fail(NotEnoughForPreparation());
  return Fail(NoPreparationBatchFits());
}

void FakeRingWallet::ScriptNextPreparation(std::vector<uint64_t> gidxs, uint64_t fee, uint64_t vweight) {
  MutexLock l(mu_);
  // Waits in a queue that planning consumes and the can-prepare check only reads.
  nextPreparations_.push_back({std::move(gidxs), fee, vweight});
}

std::vector<std::pair<int, int>> FakeRingWallet::PreparationArgs() const {
  MutexLock l(mu_);
  return preparationArgs_;
}

Result<wallet::PreparedSelfSend> FakeRingWallet::PlanAutoPreparationRPC(rpcclient::Client* /*client*/,
                                                                        const std::string& dir,
                                                                        uint64_t /*targetAmount*/, double /*safety*/,
                                                                        uint64_t /*maxAutoFee*/, int inputCapHint,
                                                                        int selectionSkip,
                                                                        const json::Value* /*recentFeeStats*/) {
  MutexLock l(mu_);
  if (nextPreparations_.empty()) {
    KWO_TRY(plan("PlanAutoPreparationRPC", dir));
    return Fail(NoPreparationBatchFits());  // not reached: no plan builds
  }
  // Opened before the queue is touched, so a scripted failure or a missing wallet leaves the
  // preparation for the next call.
  Wallet* w = KWO_TRY(open("PlanAutoPreparationRPC", dir));
  // Hints are recorded only when a scripted preparation is served, not when the call falls back to
  // plan().
  preparationArgs_.emplace_back(inputCapHint, selectionSkip);
  const ScriptedPreparation sp = nextPreparations_.front();
  nextPreparations_.erase(nextPreparations_.begin());
  wire::XolunNativeTxV1 tx;
  tx.Version = 2;
  tx.Fee = sp.fee;
  tx.LockTime = static_cast<uint32_t>(++seq_);
  wallet::PreparationPlan p;
  for (uint64_t gidx : sp.gidxs) {
    auto it = w->outputs.find(gidx);
    if (it == w->outputs.end()) return Fail(Error("fake ring wallet: scripted preparation names a missing output"));
    wire::TxInXolunNative in;
    std::copy_n(it->second.KeyImage.begin(), std::min<size_t>(it->second.KeyImage.size(), in.KeyImage.size()),
                in.KeyImage.begin());
    in.RingRefsGIDX = {gidx};
    tx.Vin.push_back(std::move(in));
    it->second.IsFrozen = true;
    p.SelectedAmount += it->second.Amount;
  }
  const Hash32 id = tx.TxID();
  // Tracked like a transfer's input, so the same clear by txid releases all the inputs of the
  // preparation.
  w->tracked[HexEncode(id)] = sp.gidxs;
  p.SelectedInputCount = static_cast<int64_t>(sp.gidxs.size());
  p.EstimatedFee = sp.fee;
  // Guards the unsigned subtraction: 100 selected with a fee of 30 leaves 70, while a fee of 120
  // gives 0 instead of wrapping round.
  p.EstimatedOutput = p.SelectedAmount > sp.fee ? p.SelectedAmount - sp.fee : 0;
  p.VWeight = sp.vweight;
  return wallet::PreparedSelfSend{id, std::move(tx), p};
}

Result<wallet::PreparationPlan> FakeRingWallet::CanPrepareWalletRPC(rpcclient::Client* /*client*/,
                                                                    const std::string& dir, uint64_t /*targetAmount*/,
                                                                    double /*safety*/, uint64_t /*maxAutoFee*/,
                                                                    int /*inputCapHint*/,
                                                                    const json::Value* /*recentFeeStats*/) {
  MutexLock l(mu_);
  // Reads the front preparation without removing it or freezing its outputs, so the planning call
  // that follows gets the same one.
  if (!nextPreparations_.empty()) {
    Wallet* w = KWO_TRY(open("CanPrepareWalletRPC", dir));
    wallet::PreparationPlan p;
    for (uint64_t gidx : nextPreparations_.front().gidxs) {
      // A missing output adds nothing to the amount here, while the input count below still covers
      // the whole scripted list; planning reports it as an error.
      if (auto it = w->outputs.find(gidx); it != w->outputs.end()) p.SelectedAmount += it->second.Amount;
    }
    p.SelectedInputCount = static_cast<int64_t>(nextPreparations_.front().gidxs.size());
    p.EstimatedFee = nextPreparations_.front().fee;
    p.EstimatedOutput = p.SelectedAmount > p.EstimatedFee ? p.SelectedAmount - p.EstimatedFee : 0;
    p.VWeight = nextPreparations_.front().vweight;
    return p;
  }
  return plan("CanPrepareWalletRPC", dir);
}

}  // namespace kwo::product::testing
