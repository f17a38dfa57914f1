// Submission, lookup and pool inspection of privacy transactions, and the two rebroadcasts.
// Pool and index reads run under the shared engine lock, admission under the exclusive one; both
// are released before any peer is written to (the peer node takes its own steps for that).
#include <map>
#include <optional>
#include <string>

#include "base/hex.h"
#include "base/strings.h"
#include "chain/chain.h"
#include "chain/engine_lock.h"
#include "chain/payload.h"
#include "log/log.h"
#include "mempool/mempool_v21.h"
#include "mempool/transparent.h"
#include "p2p/node.h"
#include "rpc/methods.h"
#include "rpc/server.h"
#include "store/store.h"
#include "wire/tx.h"
#include "wire/xolun/native_tx.h"

namespace kwo::rpc {
namespace {

using Obj = std::map<std::string, json::Value>;

// The key is this prefix followed by the 32 raw bytes of the txid, not by its hex text.
constexpr std::string_view kTxIndexPrefix = "b2:txi:";
// Record layout: 32 bytes of block hash, 4 of position (little-endian), 8 of height (big-endian),
// so 32 + 4 + 8 = 44. lookupStages slices by these fixed offsets, so its size check has to come
// first.
constexpr size_t kTxIndexValueLen = 44;
constexpr const char* kMarkerSizeProfile = "KWO_XOLUN_ARTIFACT_SIZE_PROFILE_R1C16=1";

// Reads the first parameter and ignores further ones. Surrounding blanks are trimmed, and both a
// missing and a malformed id become an invalid-params error, so callers can pass the error
// straight on.
std::expected<Hash32, RpcErr> txidParam(const Params& p) {
  const auto args = p.Strings();
  if (args.empty()) return std::unexpected(InvalidParams("missing txid"));
  auto id = HexDecode32(TrimSpace(args[0]));
  if (!id) return std::unexpected(InvalidParams("bad txid"));
  return *id;
}

// The tip's height, and whether there is one (a head with an index entry).
std::optional<int64_t> tipHeight(const chain::Chain& c) REQUIRES_SHARED(c.engineMu) {
  auto head = c.Head();
  // An all-zero head counts as no head, so the index is not asked for it.
  if (!head || *head == Hash32{}) return std::nullopt;
  auto bi = c.GetBI(*head);
  if (!bi || !bi->has_value()) return std::nullopt;
  return (*bi)->Height;
}

// Present only when the artifact decodes and carries a size profile: a transaction without one
// must not look as if it had a profile of zeros.
void addSizeProfile(Obj& m, const wire::XolunNativeTxV1& tx) {
  // The version and the empty proof are tested first, so the summary is decoded just for
  // transactions that can carry one.
  if (!wire::IsXolunV3Version(tx.Version) || tx.RangeProof.empty()) return;
  auto sum = tx.XolunSummary();
  if (!sum || !sum->HasSizeProfile) return;
  const auto& sp = sum->SizeProfile;
  m["xolun_artifact_size_profile"] = true;
  m["xolun_artifact_size_profile_marker"] = kMarkerSizeProfile;
  m["xolun_artifact_bytes"] = sp.ArtifactBytes;
  m["xolun_public_preimage_bytes"] = sp.PublicPreimageBytes;
  m["xolun_compact_proof_bytes"] = sp.CompactProofBytes;
  m["xolun_native_proof_bytes"] = sp.NativeProofBytes;
  m["xolun_extra_public_data_bytes"] = sp.ExtraPublicDataBytes;
  m["xolun_action_commitment_bytes"] = sp.ActionCommitmentBytes;
  m["xolun_input_rings_bytes"] = sp.InputRingsBytes;
  m["xolun_linking_tags_bytes"] = sp.LinkingTagsBytes;
  m["xolun_outputs_bytes"] = sp.OutputsBytes;
  m["xolun_fee_block_bytes"] = sp.FeeBlockBytes;
  m["xolun_header_bytes"] = sp.HeaderBytes;
  m["xolun_artifact_digest_bytes"] = sp.ArtifactDigestBytes;
  m["xolun_size_profile_bytes"] = sp.SizeProfileBytes;
}

// Tip height - height + 1; 1 without a chain, a head or the head's index entry.
int64_t confirmationsOf(const chain::Chain* c, int64_t height) REQUIRES_SHARED(c->engineMu) {
  if (c == nullptr) return 1;
  auto tip = tipHeight(*c);
  // The block itself counts as the first confirmation: with the tip at 100, height 98 gives 3 and
  // height 100 gives 1.
  return tip ? *tip - height + 1 : 1;
}

// Selects the reply shape. Raw gives a bare hex string, the other two a sorted object; for a
// transaction in a block, Status adds state and confirmations where Summary adds the version.
enum class Form { Status, Summary, Raw };

// An unknown id is a normal reply, not an error. This holds for Raw too, so its callers must tell
// this object from the hex string.
Reply notFound(const Hash32& id) { return json::SortedObject(Obj{{"location", "not_found"}, {"txid", HexEncode(id)}}); }

// The stages of the lookup; c is the chain (its engine lock held shared) or null.
Reply lookupStages(Server& s, const chain::Chain* c, const Hash32& id, Form f) REQUIRES_SHARED(c->engineMu) {
  // The first stage that knows the id answers. Rejections come last, so a transaction refused once
  // but since pooled or put in a block is reported from there and not as rejected.
  const std::string idHex = HexEncode(id);
  // 1. the privacy pool
  if (s.MP21 != nullptr) {
    // The pointer refers to the pool's own entry, so everything needed from it is put into the
    // reply before this function returns and the caller drops the lock.
    if (const auto* e = s.MP21->Pooled(id)) {
      if (f == Form::Raw) return json::Value(HexEncode(e->Tx.SerializeFull()));
      Obj m{{"location", "mempool_v21"}, {"txid", idHex}};
      if (f == Form::Status) {
        // Status reports the figures stored with the pool entry, while Summary takes the fee and
        // weight from the transaction itself.
        m["fee"] = e->Fee;
        m["weight"] = e->Weight;
        m["vweight"] = e->VWeight;
      } else {
        m["version"] = e->Tx.Version;
        m["fee"] = e->Tx.Fee;
        m["inputs"] = e->Tx.Vin.size();
        m["outputs"] = e->Tx.Vout.size();
        m["weight"] = e->Tx.Weight();
      }
      addSizeProfile(m, e->Tx);
      return json::SortedObject(m);
    }
  }
  // 2. the transaction index; an unreadable or odd-sized record counts as absent
  if (s.DB != nullptr) {
    std::string key(kTxIndexPrefix);
    key.append(reinterpret_cast<const char*>(id.data()), id.size());
    auto rec = s.DB->Get(key);
    if (rec && rec->has_value() && (*rec)->size() == kTxIndexValueLen) {
      const Bytes& v = **rec;
      Hash32 block{};
      std::copy(v.begin(), v.begin() + 32, block.begin());
      uint32_t pos = 0;
      // Little-endian: the loop starts at the highest byte, so bytes 01 02 00 00 give 0x0201 =
      // 513.
      for (int i = 3; i >= 0; --i) pos = (pos << 8) | v[32 + static_cast<size_t>(i)];
      uint64_t h = 0;
      // Big-endian, unlike the position: eight bytes ending in 01 02 give 258.
      for (size_t i = 36; i < 44; ++i) h = (h << 8) | v[i];
      const auto height = static_cast<int64_t>(h);
      std::optional<Bytes> raw;
      if (c != nullptr) {
        if (auto r = c->RawBlockBytes(block); r) raw = std::move(*r);
      }
      // Once the index has a record, a block that cannot be had is an internal error; the search
      // does not go on to the later stages. A null chain ends here as well.
      if (!raw) return std::unexpected(Internal("missing block for tx index"));
      auto blk = wire::ParseBlockV1(*raw);
      // The position comes from the stored record, so it is checked against the parsed block
      // before it is used as a subscript.
      if (!blk || pos >= blk->Txns.size()) return std::unexpected(Internal("bad tx index"));
      const wire::TxV1& tx = blk->Txns[pos];
      if (f == Form::Raw) return json::Value(HexEncode(tx.Serialize(true)));
      Obj m{{"location", "chain"}, {"height", height}, {"blockhash", HexEncode(block)}, {"pos", pos}};
      if (f == Form::Status) {
        m["state"] = "confirmed";
        m["confirmations"] = confirmationsOf(c, height);
        m["txid"] = idHex;
      } else {
        m["version"] = tx.Version;
        m["inputs"] = tx.TxIn.size();
        m["outputs"] = tx.TxOut.size();
        m["weight"] = tx.Weight();
      }
      return json::SortedObject(m);
    }
  }
  // 3. the ring transaction index
  if (c != nullptr) {
    // A failed lookup is treated like an absent entry and falls through to the rejection stage.
    auto loc = c->LookupRingTransaction(id);
    if (loc && loc->has_value()) {
      const chain::RingTxLocation& l = **loc;
      auto payload = chain::LoadXolunNativeBlockPayload(s.DB, l.Block);
      // The order matters: the read must have succeeded and the payload must exist before its size
      // can be compared with the position.
      if (!payload || !payload->has_value() || l.Pos >= (*payload)->size()) {
        return std::unexpected(Internal("bad xolunnative tx index"));
      }
      const wire::XolunNativeTxV1& tx = (**payload)[l.Pos];
      if (f == Form::Raw) return json::Value(HexEncode(tx.SerializeFull()));
      Obj m{{"location", "chain_xolunnative"}, {"height", l.Height}, {"blockhash", HexEncode(l.Block)},
            {"pos", l.Pos}, {"fee", tx.Fee}, {"weight", tx.Weight()}};
      // The two forms name the same counts differently: vin_xolunnative and vout_xolunnative here,
      // inputs and outputs in the summary.
      if (f == Form::Status) {
        m["state"] = "confirmed";
        m["confirmations"] = confirmationsOf(c, l.Height);
        m["txid"] = idHex;
        m["vout_xolunnative"] = tx.Vout.size();
        m["vin_xolunnative"] = tx.Vin.size();
      } else {
        m["version"] = tx.Version;
        m["inputs"] = tx.Vin.size();
        m["outputs"] = tx.Vout.size();
      }
      return json::SortedObject(m);
    }
  }
  // 4. a remembered rejection
  if (s.MP21 != nullptr) {
    if (auto reason = s.MP21->RejectReason(id)) {
      return json::SortedObject(
          Obj{{"location", "rejected"}, {"state", "rejected"}, {"txid", idHex}, {"reason", *reason}});
    }
  }
  return notFound(id);
}

// Without a chain there is no engine lock; the pool is then this server's alone.
Reply lookupNoChain(Server& s, const Hash32& id, Form f) NO_THREAD_SAFETY_ANALYSIS {
  // With a null chain there is no mutex that could satisfy the annotation on lookupStages, hence
  // the disabled analysis. The stages test the chain pointer before they use it.
  return lookupStages(s, nullptr, id, f);
}

// The id is parsed before locking. The lock is then held until the whole reply is built, which
// keeps the pool entry and the index reads in step with admission.
Reply lookup(Server& s, const Params& p, Form f) {
  auto id = txidParam(p);
  if (!id) return std::unexpected(id.error());
  if (s.Chain == nullptr) return lookupNoChain(s, *id, f);
  chain::ReaderLock lock(s.Chain->engineMu);
  return lookupStages(s, s.Chain, *id, f);
}

// Runs fn under the shared engine lock when there is a chain.
template <class F>
auto shared(Server& s, F&& fn) {
  // The return type is plain auto, so a reference returned by fn is copied while the lock is still
  // held. A pointer into the pool would outlive the lock; fn must return values.
  if (s.Chain == nullptr) return fn();
  chain::ReaderLock lock(s.Chain->engineMu);
  return fn();
}

}  // namespace

Reply gettxstatus(Server& s, const Params& p) { return lookup(s, p, Form::Status); }
Reply gettransaction(Server& s, const Params& p) { return lookup(s, p, Form::Summary); }
Reply getrawtransaction(Server& s, const Params& p) { return lookup(s, p, Form::Raw); }

// Admission takes one of three routes: through the peer node if there is one, straight into the
// pool at height 0 without a chain, or straight into the pool under the writer lock at the tip
// height.
Reply sendrawxolunnativetransaction(Server& s, const Params& p) {
  if (s.MP21 == nullptr) return std::unexpected(Internal("xolunnative mempool unavailable"));
  const auto args = p.Strings();
  if (args.empty()) return std::unexpected(InvalidParams("missing raw tx hex"));
  auto raw = HexDecode(TrimSpace(args[0]));
  if (!raw) return std::unexpected(InvalidParams("bad hex"));
  auto dec = wire::ParseXolunNativeTxV1(*raw);
  // The parser may stop before the end of the input; leftover bytes make the payload invalid.
  if (!dec || dec->Consumed != raw->size()) return std::unexpected(InvalidParams("bad xolunnative tx payload"));
  const wire::XolunNativeTxV1& tx = dec->Tx;
  const Hash32 txid = tx.TxID();
  Status st;
  if (s.P2P != nullptr) {
    st = s.P2P->SubmitXolunNativeTx(tx);
  } else if (s.Chain == nullptr) {
    st = s.MP21->AddTx(tx, 0);
  } else {
    chain::WriterLock lock(s.Chain->engineMu);
    // Without a tip the height is 0. The writer lock ends with this branch, which it must, because
    // the reason lookup below takes the same lock shared.
    st = s.MP21->AddTx(tx, tipHeight(*s.Chain).value_or(0));
  }
  if (!st) {
    // The reason remembered by the pool is preferred, since gettxstatus reports that one too; the
    // error's own text serves when nothing was remembered.
    auto remembered = shared(s, [&] { return s.MP21->RejectReason(txid); });
    const std::string reason = remembered ? *remembered : st.error().message();
    log::Printf("[RPC][sendrawxolunnativetransaction] rejected txid=%s reason=%s", HexEncode(txid), reason);
    return std::unexpected(RpcErr{kOperationFailed, reason});
  }
  return json::SortedObject(
      Obj{{"accepted", true}, {"state", "pending"}, {"txid", HexEncode(txid)}, {"wtxid", HexEncode(tx.WTxID())}});
}

Reply getrawmempool(Server& s, const Params&) {
  // Without a privacy pool txids stays null, which differs from the list of an empty pool.
  json::Value txids = nullptr;
  if (s.MP21 != nullptr) txids = shared(s, [&] { return s.MP21->TxIDs(); });
  return json::SortedObject(Obj{{"marker", mempool::kMarkerDiagnosticsR1S}, {"txids", std::move(txids)}});
}

Reply getmempoolinfo(Server& s, const Params&) {
  // The figures are gathered under the lock; turning them into JSON happens after it is released.
  return shared(s, [&] { return mempool::Info(s.MP21); }).ToJSON();
}

Reply getmempoolentry(Server& s, const Params& p) {
  auto id = txidParam(p);
  if (!id) return std::unexpected(id.error());
  auto e = shared(s, [&] { return mempool::EntryOf(s.MP21, *id); });
  if (e) return *e;
  return json::SortedObject(
      Obj{{"location", "not_found"}, {"marker", mempool::kMarkerDiagnosticsR1S}, {"txid", HexEncode(*id)}});
}

Reply getmempoolrawtransaction(Server& s, const Params& p) {
  auto id = txidParam(p);
  if (!id) return std::unexpected(id.error());
  std::optional<wire::XolunNativeTxV1> tx;
  // The transaction is copied out under the lock, so serializing and hex encoding do not hold up
  // admission.
  if (s.MP21 != nullptr) tx = shared(s, [&] { return s.MP21->GetTx(*id); });
  if (!tx) {
    return json::SortedObject(
        Obj{{"location", "not_found"}, {"marker", p2p::kMarkerMempoolRebroadcast}, {"txid", HexEncode(*id)}});
  }
  const Bytes raw = tx->SerializeFull();
  return json::SortedObject(Obj{{"location", "mempool_v21"},
                                {"marker", p2p::kMarkerMempoolRebroadcast},
                                {"raw_tx_bytes", raw.size()},
                                {"raw_tx_hex", HexEncode(raw)},
                                {"txid", HexEncode(*id)}});
}

Reply getmempool(Server& s, const Params&) {
  // The two pools are read one after the other under different locks, so the figures are not one
  // common snapshot.
  const mempool::MempoolStats st = mempool::Stats(s.MP);  // one reading under the pool's own lock
  json::Value v21 = shared(s, [&] { return mempool::Info(s.MP21); }).ToJSON();
  return json::SortedObject(Obj{{"bytes", st.Bytes},
                                {"evicted_total", st.Evicted},
                                {"marker", mempool::kMarkerDiagnosticsR1S},
                                {"mempool_v21", std::move(v21)},
                                {"rejected_lowfee_total", st.RejectedLowFee},
                                {"txs", st.Txs}});
}

// The missing node is reported before the id is looked at. No engine lock is taken here, and a
// failure reported by the node becomes an internal error with its message.
Reply rebroadcasttx(Server& s, const Params& p) {
  if (s.P2P == nullptr) return std::unexpected(Internal("p2p disabled"));
  auto id = txidParam(p);
  if (!id) return std::unexpected(id.error());
  auto r = s.P2P->RebroadcastXolunNativeTx(*id);
  if (!r) return std::unexpected(Internal(r.error().message()));
  return std::move(*r);
}

Reply rebroadcastmempool(Server& s, const Params&) {
  if (s.P2P == nullptr) return std::unexpected(Internal("p2p disabled"));
  auto r = s.P2P->RebroadcastXolunNativeMempool();
  if (!r) return std::unexpected(Internal(r.error().message()));
  return std::move(*r);
}

}  // namespace kwo::rpc
