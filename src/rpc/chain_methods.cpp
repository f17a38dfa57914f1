// Tip height and head hash. Neither fails: a missing or unreadable head reads as no head. Both are
// also answered on the server's event loop while the engine lock is free at once.
#include "base/hex.h"
#include "chain/chain.h"
#include "chain/engine_calls.h"
#include "chain/engine_lock.h"
#include "rpc/methods.h"
#include "rpc/server.h"

namespace kwo::rpc {

Reply getblockcount(Server& s, const Params&) {
  if (s.Chain == nullptr) return json::Value(-1);
  return json::Value(chain::HeadHeightOr(*s.Chain, -1));
}

Reply getbestblockhash(Server& s, const Params&) {
  Hash32 head{};
  if (s.Chain != nullptr) {
    chain::ReaderLock lock(s.Chain->engineMu);
    if (auto h = s.Chain->Head()) head = *h;
  }
  return json::Value(HexEncode(head));
}

std::optional<Reply> getblockcountNow(Server& s, const Params&) {
  if (s.Chain == nullptr) return json::Value(-1);
  const auto bi = chain::TryHeadIndex(*s.Chain);
  if (!bi) return std::nullopt;
  return json::Value(*bi ? (*bi)->Height : -1);
}

std::optional<Reply> getbestblockhashNow(Server& s, const Params&) {
  if (s.Chain == nullptr) return json::Value(HexEncode(Hash32{}));
  const auto head = chain::TryHeadHash(*s.Chain);
  if (!head) return std::nullopt;
  return json::Value(HexEncode(*head));
}

}  // namespace kwo::rpc
