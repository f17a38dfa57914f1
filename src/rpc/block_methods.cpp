// Raw blocks and headers by hash or canonical height. Each read takes its own shared hold of the
// engine lock, so a reply never keeps block storage waiting across reads.
#include <optional>

#include "base/hex.h"
#include "chain/chain.h"
#include "chain/engine_lock.h"
#include "rpc/methods.h"
#include "rpc/server.h"

namespace kwo::rpc {

namespace {

// The block hash of the first parameter, decoded exactly as written: a blank around it is a bad
// hash, since block hashes are compared byte for byte by the callers.
std::expected<Hash32, RpcErr> hashParam(const Params& p) {
  const auto strs = p.Strings();
  if (strs.empty()) return std::unexpected(InvalidParams("missing params"));
  auto h = HexDecode(strs[0]);
  if (!h || h->size() != 32) return std::unexpected(InvalidParams("bad hash"));
  Hash32 out{};
  std::copy(h->begin(), h->end(), out.begin());
  return out;
}

std::optional<Bytes> rawBlock(chain::Chain& c, const Hash32& h) {
  chain::ReaderLock lock(c.engineMu);
  auto raw = c.RawBlockBytes(h);
  if (!raw || !raw->has_value() || (*raw)->empty()) return std::nullopt;
  return std::move(**raw);
}

}  // namespace

Reply getblock(Server& s, const Params& p) {
  auto h = hashParam(p);
  if (!h) return std::unexpected(h.error());
  std::optional<Bytes> raw;
  if (s.Chain != nullptr) raw = rawBlock(*s.Chain, *h);
  if (!raw) return std::unexpected(InvalidParams("unknown block"));
  return json::Value(HexEncode(*raw));
}

Reply getblockheader(Server& s, const Params& p) {
  auto h = hashParam(p);
  if (!h) return std::unexpected(h.error());
  if (s.Chain == nullptr) return std::unexpected(InvalidParams("unknown block"));
  std::optional<chain::BlockIndex> bi;
  {
    chain::ReaderLock lock(s.Chain->engineMu);
    auto r = s.Chain->GetBI(*h);
    if (r && r->has_value()) bi = **r;
  }
  if (!bi) return std::unexpected(InvalidParams("unknown block"));
  auto raw = rawBlock(*s.Chain, *h);
  if (!raw) return std::unexpected(Internal("missing raw block"));
  if (raw->size() < 80) return std::unexpected(Internal("bad raw block"));
  json::Value out = json::Value::object();
  out["header80"] = HexEncode(ByteSpan(raw->data(), 80));
  out["height"] = bi->Height;
  return out;
}

Reply getblockbyheight(Server& s, const Params& p) {
  const auto ints = p.Int64s();
  if (ints.empty() || ints[0] < 0) return std::unexpected(InvalidParams("missing or bad height"));
  const int64_t height = ints[0];
  std::optional<Hash32> hash;
  if (s.Chain != nullptr) {
    chain::ReaderLock lock(s.Chain->engineMu);
    auto r = s.Chain->CanonHash(height);
    if (r && r->has_value()) hash = **r;
  }
  if (!hash) return std::unexpected(InvalidParams("unknown height"));
  auto raw = rawBlock(*s.Chain, *hash);
  if (!raw) return std::unexpected(Internal("missing raw block"));
  json::Value out = json::Value::object();
  out["hash"] = HexEncode(*hash);
  out["height"] = height;
  out["raw"] = HexEncode(*raw);
  return out;
}

}  // namespace kwo::rpc
