// The two output sources: the local chain's privacy output set and a node over JSON-RPC.
#include <chrono>

#include "base/hex.h"
#include "chain/chain.h"
#include "chain/engine_lock.h"
#include "chain/payload.h"
#include "chainstate/chainstate.h"
#include "chainstate/outset.h"
#include "wallet/sync.h"

namespace kwo::wallet {

namespace {

// A node answers "invalid params" for an index or height it does not have.
constexpr int64_t kNotFoundCode = -32602;
constexpr int64_t kMethodNotFoundCode = -32601;

bool notFound(const Error& err) {
  auto re = rpcclient::FindRPCError(err);
  return re && re->Code == kNotFoundCode;
}

Context callContext(const rpcclient::Client& c) { return Context::WithTimeout(Context::Background(), c.Timeout); }

OutputRecord fromRPC(rpcclient::OutputRecord&& r) {
  return OutputRecord{r.GIDX, r.Height, r.TxID32, r.Vout, std::move(r.Output)};
}

std::vector<BlockSpend> spendsOf(const chain::RingPayload& txs) {
  std::vector<BlockSpend> out;
  out.reserve(txs.size());
  for (const wire::XolunNativeTxV1& tx : txs) {
    BlockSpend s{.TxID = tx.TxID(), .KeyImages = {}};
    s.KeyImages.reserve(tx.Vin.size());
    for (const wire::TxInXolunNative& in : tx.Vin) s.KeyImages.push_back(in.KeyImage);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Result<uint64_t> chainOutputSource::GetOutCount() {
  if (Chain == nullptr) return Fail(ErrChainStateUnavailable);
  chain::ReaderLock lock(Chain->engineMu);
  if (Chain->RingState == nullptr || Chain->RingState->OutSet == nullptr) return Fail(ErrChainStateUnavailable);
  return Chain->RingState->OutSet->GetOutCount();
}

Result<std::optional<OutputRecord>> chainOutputSource::GetOutputRecord(uint64_t gidx) {
  if (Chain == nullptr) return Fail(ErrChainStateUnavailable);
  chain::ReaderLock lock(Chain->engineMu);
  if (Chain->RingState == nullptr || Chain->RingState->OutSet == nullptr) return Fail(ErrChainStateUnavailable);
  auto got = KWO_TRY(Chain->RingState->OutSet->GetOutput(gidx));
  if (!got) return std::optional<OutputRecord>();
  return std::optional<OutputRecord>(OutputRecord{gidx, got->Meta.Height, got->Meta.TxID, got->Meta.Vout, got->Out});
}

Status chainOutputSource::GetOutputsRange(uint64_t start, uint64_t limit, std::vector<OutputRecord>* records,
                                          uint64_t* total) {
  const uint64_t count = KWO_TRY(GetOutCount());
  *total = count;
  if (limit == 0) {
    if (start >= count) return Ok();
    limit = count - start;
  }
  for (uint64_t i = start; i < count && records->size() < limit; ++i) {
    auto rec = KWO_TRY(GetOutputRecord(i));
    if (rec) records->push_back(std::move(*rec));
  }
  return Ok();
}

Result<std::optional<Hash32>> chainOutputSource::GetBlockHash(uint64_t height) {
  if (Chain == nullptr) return Fail(ErrChainStateUnavailable);
  chain::ReaderLock lock(Chain->engineMu);
  return Chain->CanonHash(static_cast<int64_t>(height));
}

Result<std::optional<std::vector<BlockSpend>>> chainOutputSource::GetBlockSpends(uint64_t height) {
  if (Chain == nullptr) return Fail(ErrChainStateUnavailable);
  std::optional<Bytes> raw;
  {
    chain::ReaderLock lock(Chain->engineMu);
    const std::optional<Hash32> hash = KWO_TRY(Chain->CanonHash(static_cast<int64_t>(height)));
    if (!hash) return std::optional<std::vector<BlockSpend>>();
    raw = KWO_TRY(chain::LoadXolunNativeBlockPayloadRaw(Chain->DB, *hash));
  }
  if (!raw) return std::optional<std::vector<BlockSpend>>(std::vector<BlockSpend>{});
  const chain::RingPayload txs = KWO_TRY(chain::DecodeRingBlockPayload(*raw));
  return std::optional<std::vector<BlockSpend>>(spendsOf(txs));
}

Result<uint64_t> RPCOutputSource::GetOutCount() {
  if (Client == nullptr) return Fail(rpcclient::ErrNilClient);
  return Client->GetXolunNativeOutCount(callContext(*Client));
}

Result<std::optional<OutputRecord>> RPCOutputSource::GetOutputRecord(uint64_t gidx) {
  if (Client == nullptr) return Fail(rpcclient::ErrNilClient);
  auto rec = Client->GetOutputByGIDX(callContext(*Client), gidx);
  if (!rec) {
    if (notFound(rec.error())) return std::optional<OutputRecord>();
    return Fail(rec.error());
  }
  return std::optional<OutputRecord>(fromRPC(std::move(*rec)));
}

Status RPCOutputSource::GetOutputsRange(uint64_t start, uint64_t limit, std::vector<OutputRecord>* records,
                                        uint64_t* total) {
  if (Client == nullptr) return Fail(rpcclient::ErrNilClient);
  auto r = KWO_TRY(Client->GetOutputsRange(callContext(*Client), start, limit));
  *total = r.TotalOuts;
  records->reserve(records->size() + r.Outputs.size());
  for (auto& rec : r.Outputs) records->push_back(fromRPC(std::move(rec)));
  return Ok();
}

Result<std::optional<Hash32>> RPCOutputSource::GetBlockHash(uint64_t height) {
  if (Client == nullptr) return Fail(rpcclient::ErrNilClient);
  nlohmann::json raw;
  auto st = Client->Call(callContext(*Client), "getblockbyheight", nlohmann::json::array({height}), &raw);
  if (!st) {
    if (notFound(st.error())) return std::optional<Hash32>();
    return Fail(st.error());
  }
  if (!raw.is_object() || !raw.contains("hash") || !raw["hash"].is_string()) {
    return Fail(Error(rpcclient::ErrDecode, "getblockbyheight: missing hash"));
  }
  auto h = HexDecode32(raw["hash"].get<std::string>());
  if (!h) return Fail(Error(rpcclient::ErrDecode, "getblockbyheight: bad hash", h.error()));
  return std::optional<Hash32>(*h);
}

Result<std::optional<std::vector<BlockSpend>>> RPCOutputSource::GetBlockSpends(uint64_t height) {
  if (Client == nullptr) return Fail(rpcclient::ErrNilClient);
  auto got = Client->GetRingPayloadByHeight(callContext(*Client), height);
  if (!got) {
    if (notFound(got.error())) return std::optional<std::vector<BlockSpend>>();
    if (auto re = rpcclient::FindRPCError(got.error()); re && re->Code == kMethodNotFoundCode) {
      return Fail(Error(ErrBlockSpendsUnsupported, "getxolunnativepayloadbyheight: method not found", got.error()));
    }
    return Fail(got.error());
  }
  if (!got->Present) return std::optional<std::vector<BlockSpend>>(std::vector<BlockSpend>{});
  const chain::RingPayload txs = KWO_TRY(chain::DecodeRingBlockPayload(*got->Raw));
  return std::optional<std::vector<BlockSpend>>(spendsOf(txs));
}

}  // namespace kwo::wallet
