// The wallet sync, the rescans and the first-index search (see sync.h).
#include "wallet/sync.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "base/hex.h"
#include "base/strings.h"
#include "log/log.h"
#include "wallet/keyimage.h"
#include "wallet/ringwallet.h"
#include "wallet/scan/scan.h"
#include "wallet/sent.h"

namespace kwo::wallet {

namespace {

// The wallet's ML-KEM secret key, refused before anything is read: a key the scanner could not
// use would recognise nothing while the checkpoint moved past outputs the wallet never tested.
Result<Bytes> walletMLKEMPriv(const RingWalletConfig& cfg) {
  const std::string_view text = TrimSpace(cfg.MLKEMPriv);
  if (text.empty()) return Fail(ErrWalletMLKEMPrivMissing);
  auto raw = HexDecode(text);
  if (!raw || raw->size() != 64) return Fail(ErrBadWalletMLKEMPriv);
  return std::move(*raw);
}

SyncOutcome failed(uint64_t discovered, Error err) { return SyncOutcome{discovered, std::move(err)}; }

// The other outputs of r's transaction: from the batch, else r's two neighbours by index (taken
// from the batch when there, fetched otherwise; a failed or empty fetch is ignored).
void collectSiblings(OutputSource* source, const std::vector<OutputRecord>& batch,
                     const std::map<uint64_t, size_t>& byGIDX, const OutputRecord& r,
                     std::vector<OutputRecord>* fetched, std::vector<uint32_t>* vouts,
                     std::vector<const wire::TxOutXolunNative*>* outs) {
  fetched->clear();
  vouts->clear();
  outs->clear();
  for (const OutputRecord& o : batch) {
    if (o.GIDX != r.GIDX && o.TxID == r.TxID) {
      vouts->push_back(o.Vout);
      outs->push_back(&o.Output);
    }
  }
  if (!vouts->empty()) return;
  fetched->reserve(2);  // the pointers below must stay valid
  auto neighbour = [&](uint64_t gidx) {
    const OutputRecord* n = nullptr;
    if (auto it = byGIDX.find(gidx); it != byGIDX.end()) {
      n = &batch[it->second];
    } else {
      auto got = source->GetOutputRecord(gidx);
      if (!got || !got->has_value()) return;
      fetched->push_back(std::move(**got));
      n = &fetched->back();
    }
    if (n->GIDX != r.GIDX && n->TxID == r.TxID) {
      vouts->push_back(n->Vout);
      outs->push_back(&n->Output);
    }
  };
  if (r.GIDX > 0) neighbour(r.GIDX - 1);
  neighbour(r.GIDX + 1);
}

// The hash to store with a checkpoint at height; zero when the source has no block there.
Result<Hash32> checkpointHash(OutputSource* source, uint64_t height) {
  auto h = KWO_TRY(source->GetBlockHash(height));
  return h.value_or(Hash32{});
}

// Forgets what the wallet learnt from height on (outputs, and spends read from those blocks) and
// points the checkpoint and the spend scan at that height.
Status rewindTo(OutputSource* source, store::SQLiteStore* st, uint64_t height) {
  KWO_TRY(st->ResetFromHeight(height));
  KWO_TRY(st->ForgetSpendsFromHeight(height));
  const uint64_t spendNext = KWO_TRY(st->GetSpendScanHeight());
  if (spendNext > height) KWO_TRY(st->SetSpendScanHeight(height));
  const uint64_t first = KWO_TRY(findFirstGIDXForHeight(source, height));
  return st->SetCheckpoint(store::SyncCheckpoint{height, first, Hash32{}});
}

// Gives every stored v3 output without a key image its key image. An output whose derivation
// fails is logged once per sync and tried again by the next one; it cannot be recognised as spent
// until then.
Status fillKeyImages(store::SQLiteStore* st, const std::string& address, std::set<uint64_t>* failed) {
  const std::vector<store::OwnedOutput> missing = KWO_TRY(st->ListWithoutKeyImage());
  for (const store::OwnedOutput& o : missing) {
    if (failed->contains(o.GIDX)) continue;
    auto ki = DeriveOutputKeyImage(o, address);
    if (!ki) {
      failed->insert(o.GIDX);
      log::Printf("Sync: no key image for output %d: %s", o.GIDX, ki.error().message());
      continue;
    }
    KWO_TRY(st->SetKeyImage(o.GIDX, *ki));
  }
  return Ok();
}

// Blocks whose spends are marked in one store transaction.
constexpr uint64_t kSpendScanChunk = 256;

// Reads the blocks from the stored spend-scan height through `through` and marks spent the owned
// outputs whose key images their transactions reveal. Stops early, without error, at a height the
// source has no block for (the chain got shorter; the next sync's reorganisation check follows).
Status scanSpends(OutputSource* source, store::SQLiteStore* st, uint64_t through) {
  uint64_t h = KWO_TRY(st->GetSpendScanHeight());
  if (h <= through) source->WillReadBlocks(h, through);
  std::vector<store::SQLiteStore::SpentKeyImage> spends;
  auto flush = [&](uint64_t next) -> Status {
    const std::vector<size_t> changed = KWO_TRY(st->MarkKeyImagesSpent(spends));
    for (size_t i : changed) {
      log::Printf("Detected spent: key image %x spent in tx %x", spends[i].KeyImage, spends[i].TxID);
    }
    spends.clear();
    return st->SetSpendScanHeight(next);
  };
  for (uint64_t n = 0; h <= through; ++h, ++n) {
    if (n == kSpendScanChunk) {
      KWO_TRY(flush(h));
      n = 0;
    }
    auto got = source->GetBlockSpends(h);
    if (!got) {
      if (!got.error().Is(ErrBlockSpendsUnsupported)) return Fail(got.error());
      log::Printf("Sync: %s; spends are not read", got.error().message());
      break;
    }
    const std::optional<std::vector<BlockSpend>>& txs = *got;
    if (!txs) break;
    for (const BlockSpend& tx : *txs) {
      for (const Hash32& ki : tx.KeyImages) spends.push_back({.KeyImage = ki, .TxID = tx.TxID, .Height = h});
    }
  }
  return flush(h);
}

}  // namespace

SyncOutcome SyncRingWalletFromSource(OutputSource* source, const std::string& walletDir, uint64_t limit,
                                     uint64_t batch, const SyncProgressFunc& progress) {
  if (source == nullptr) return failed(0, Error(ErrNilOutputSource));
  auto opened = OpenRingSQLite(walletDir);
  if (!opened) return failed(0, opened.error());
  store::SQLiteStore* st = opened->Store.get();
  struct Closer {
    store::SQLiteStore* s;
    ~Closer() { s->Close(); }
  } closer{st};
  const uint64_t batchSize = batch == 0 ? kDefaultSyncBatch : batch;
  auto priv = walletMLKEMPriv(opened->Config);
  if (!priv) return failed(0, priv.error());

  auto cp = st->GetCheckpoint();
  if (!cp) return failed(0, cp.error());
  // A checkpoint whose block was replaced: read the window a reorganisation can reach again.
  if (cp->BlockHash != Hash32{}) {
    auto h = source->GetBlockHash(cp->Height);
    if (!h) return failed(0, h.error());
    if (!h->has_value() || **h != cp->BlockHash) {
      const uint64_t from = cp->Height > kReorgRewindDepth ? cp->Height - kReorgRewindDepth : 0;
      if (auto rw = rewindTo(source, st, from); !rw) return failed(0, rw.error());
      cp = st->GetCheckpoint();
      if (!cp) return failed(0, cp.error());
    }
  }
  auto total = source->GetOutCount();
  if (!total) return failed(0, total.error());
  std::set<uint64_t> noKeyImage;
  if (auto filled = fillKeyImages(st, opened->Config.Address, &noKeyImage); !filled) return failed(0, filled.error());

  store::SyncCheckpoint pos = *cp;
  if (pos.CumulativeOutputCount > *total) pos.CumulativeOutputCount = 0;
  uint64_t remaining = *total - pos.CumulativeOutputCount;
  if (limit != 0 && remaining >= limit) remaining = limit;
  if (remaining == 0) {
    // Every output is read, so every block up to the checkpoint's is whole.
    if (pos.CumulativeOutputCount > 0) {
      if (auto sp = scanSpends(source, st, pos.Height); !sp) return failed(0, sp.error());
    }
    if (progress) progress(SyncProgress{pos.CumulativeOutputCount, pos.CumulativeOutputCount, *total, 0, 0});
    return SyncOutcome{};
  }

  scan::Scanner scanner;
  scanner.MLKEMPriv = std::move(*priv);
  scanner.SentTxs = st;

  uint64_t next = pos.CumulativeOutputCount;
  uint64_t totalOuts = *total;
  uint64_t discovered = 0;
  uint64_t processed = 0;
  std::vector<OutputRecord> records;
  std::vector<OutputRecord> fetched;
  std::vector<uint32_t> sibVouts;
  std::vector<const wire::TxOutXolunNative*> sibOuts;
  while (remaining > 0) {
    records.clear();
    uint64_t replyTotal = 0;
    if (auto rs = source->GetOutputsRange(next, std::min(remaining, batchSize), &records, &replyTotal); !rs) {
      return failed(discovered, rs.error());
    }
    if (replyTotal != 0) totalOuts = replyTotal;
    if (records.empty()) return SyncOutcome{discovered, std::nullopt};
    // The next range is fetched while this one is scanned (the loop's next request, exactly).
    if (const uint64_t left = records.size() >= remaining ? 0 : remaining - records.size(); left > 0) {
      source->WillReadOutputs(records.back().GIDX + 1, std::min(left, batchSize));
    }

    std::map<uint64_t, size_t> byGIDX;
    for (size_t i = 0; i < records.size(); ++i) byGIDX.emplace(records[i].GIDX, i);

    std::vector<store::OwnedOutput> found;
    for (const OutputRecord& r : records) {
      collectSiblings(source, records, byGIDX, r, &fetched, &sibVouts, &sibOuts);
      auto owned = scanner.ScanXolunNativeOutputWithContext(r.Output, r.TxID, r.GIDX, r.Vout, sibVouts, sibOuts);
      if (!owned) return failed(discovered, owned.error());
      for (store::OwnedOutput& o : *owned) {
        o.Height = r.Height;
        if (o.Vout == 0 && r.Vout != 0) o.Vout = r.Vout;
        found.push_back(std::move(o));
        ++discovered;
      }
      pos.CumulativeOutputCount = r.GIDX + 1;
      pos.Height = r.Height;
    }
    if (!found.empty()) {
      if (auto put = st->PutDiscovered(found); !put) return failed(discovered, put.error());
      if (auto filled = fillKeyImages(st, opened->Config.Address, &noKeyImage); !filled) {
        return failed(discovered, filled.error());
      }
    }
    // The last block read may go on in the next batch unless the walk reached the count it began
    // with; the blocks before it are whole.
    if (pos.CumulativeOutputCount >= *total || pos.Height > 0) {
      const uint64_t through = pos.CumulativeOutputCount >= *total ? pos.Height : pos.Height - 1;
      if (auto sp = scanSpends(source, st, through); !sp) return failed(discovered, sp.error());
    }
    auto hash = checkpointHash(source, pos.Height);
    if (!hash) return failed(discovered, hash.error());
    pos.BlockHash = *hash;
    if (auto set = st->SetCheckpoint(pos); !set) return failed(discovered, set.error());

    processed += records.size();
    if (progress) {
      progress(SyncProgress{pos.CumulativeOutputCount - processed, pos.CumulativeOutputCount, totalOuts, processed,
                            discovered});
    }
    remaining = records.size() >= remaining ? 0 : remaining - records.size();
    next = pos.CumulativeOutputCount;
  }
  return SyncOutcome{discovered, std::nullopt};
}

Result<uint64_t> findFirstGIDXForHeight(OutputSource* source, uint64_t height) {
  if (source == nullptr) return Fail(ErrNilOutputSource);
  if (height == 0) return uint64_t{0};
  const uint64_t total = KWO_TRY(source->GetOutCount());
  std::vector<OutputRecord> records;
  for (uint64_t start = 0; start < total; start += kFirstGIDXSearchBatch) {
    records.clear();
    uint64_t replyTotal = 0;
    KWO_TRY(source->GetOutputsRange(start, kFirstGIDXSearchBatch, &records, &replyTotal));
    for (const OutputRecord& r : records) {
      if (r.Height >= height) return r.GIDX;
    }
  }
  return total;
}

SyncOutcome RescanRingWalletFromSource(OutputSource* source, const std::string& walletDir, uint64_t startHeight,
                                       uint64_t batch, const SyncProgressFunc& progress) {
  auto opened = OpenRingSQLite(walletDir);
  if (!opened) return failed(0, opened.error());
  struct Closer {
    store::SQLiteStore* s;
    ~Closer() { s->Close(); }
  } closer{opened->Store.get()};
  if (auto priv = walletMLKEMPriv(opened->Config); !priv) return failed(0, priv.error());
  if (source == nullptr) return failed(0, Error(ErrNilOutputSource));
  if (auto rw = rewindTo(source, opened->Store.get(), startHeight); !rw) return failed(0, rw.error());
  return SyncRingWalletFromSource(source, walletDir, 0, batch, progress);
}

SyncOutcome RescanRingWalletFromRPC(rpcclient::Client* client, const std::string& walletDir, uint64_t startHeight,
                                    uint64_t batch, const SyncProgressFunc& progress) {
  RPCOutputSource source(client);
  SyncOutcome out = RescanRingWalletFromSource(&source, walletDir, startHeight, batch, progress);
  if (!out.ok()) return out;
  if (client != nullptr) (void)RefreshRingWalletTxStatuses(client, walletDir, 200);
  return out;
}

uint64_t v19CutoverHeightCO() {
  auto read = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(TrimSpace(v));
  };
  std::string v = read("KWO_V19_CUTOVER_HEIGHT");
  if (v.empty()) v = read("KWO_V19_STATE_MIGRATION_CUTOVER_HEIGHT");
  if (v.empty()) return 0;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    const uint64_t d = uint64_t(c - '0');
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace kwo::wallet
