// Genesis documents come from any URL an operator names and from a file anyone may edit: any bytes
// must decode or be refused without harm, a decoded record must survive its own encoding, and the
// checks against the network's parameters and the block build must never accept a block whose
// proof of work fails. Nothing is stored.
#include "cmd/kwo/genesis_flow.h"
#include "fuzz.h"
#include "params/params.h"
#include "pow/pow.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const params::ChainParams p = params::Active("mainnet");
  auto gj = cmd::decodeGenesisJSON(fuzz::Text(data, size));
  if (!gj) return 0;
  const std::string text = cmd::encodeGenesisJSON(*gj);
  auto again = cmd::decodeGenesisJSON(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *gj);
  if (!cmd::checkGenesisJSON(p, &*gj)) return 0;
  auto b = cmd::buildGenesisBlock(p, gj->Time, gj->Bits, gj->Nonce, gj->CoinbaseTxHex);
  if (!b) return 0;
  FUZZ_CHECK(b->Txns.size() == 1 && b->Txns[0].IsCoinbase());
  FUZZ_CHECK(pow::ValidateHeaderPoW(b->Header, p).has_value());
  return 0;
}
