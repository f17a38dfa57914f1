// The witness-extension walks and the transparent spend checks: the key-image walk of block
// acceptance, the record finder of the spend rules, and a witness-key-hash spend whose input carries
// the input as its witness extension. The spent output's key hash is taken from the first public key
// the records hold, so hostile Dilithium2 keys and signatures reach the signature check itself. The
// whole input is also verified directly as key || signature || message.
#include <algorithm>

#include "chain/accept.h"
#include "crypto/dilithium/dilithium.h"
#include "fuzz.h"
#include "hash/hash.h"
#include "params/params.h"
#include "script/script.h"
#include "wire/tlv.h"

using namespace kwo;

namespace {

const params::ChainParams& Params() {
  static const params::ChainParams p = params::Active("mainnet");
  return p;
}

bool Within(ByteSpan whole, ByteSpan part) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// The key hash that lets the records' first key get as far as its signature check.
hash::Hash20 KeyHashFor(ByteSpan ext) {
  if (auto d = script::FindWitnessExtValue(ext, wire::TLVTypeDilithium2); d && *d && (*d)->size() >= 1312) {
    return hash::Hash160((*d)->first(1312));
  }
  if (auto h = script::FindWitnessExtValue(ext, wire::TLVTypeHybridSig); h && *h) {
    if (auto entries = wire::scanHybrid(**h); entries && !entries->empty()) return hash::Hash160((*entries)[0].PubKey);
  }
  return hash::Hash20{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in = fuzz::Input(data, size);

  if (auto ki = chain::collectRingKeyImagesFromWitnessExt(in)) FUZZ_CHECK(ki->size() <= chain::kMaxRingExtRecords);
  for (uint16_t type : {wire::TLVTypeHybridSig, wire::TLVTypeRing, wire::TLVTypeDilithium2, wire::TLVTypeRefused}) {
    auto v = script::FindWitnessExtValue(in, type);
    if (v && *v) FUZZ_CHECK(Within(in, **v));
  }

  // A version 2 spend of a witness-key-hash output, its only input carrying the records.
  const params::ChainParams& p = Params();
  const hash::Hash20 keyHash = KeyHashFor(in);
  wire::TxV1 tx;
  tx.Version = 2;
  tx.TxIn.resize(1);
  tx.TxIn[0].PreviousOutPoint.Index = 1;
  tx.TxIn[0].Sequence = 0xffffffff;
  tx.TxIn[0].WitnessExt.assign(in.begin(), in.end());
  tx.TxOut.push_back({1000, script::P2WPKHScript(keyHash)});
  const wire::TxOut prev{5000, script::P2WPKHScript(keyHash)};
  const int64_t height = 1000;
  uint32_t spent = 0;
  const Status st = script::VerifyInputWithBudget(p, height, tx, 0, prev, [&](uint32_t cost) {
    spent += cost;
    return spent <= 64;
  });
  // Signing the digest takes the secret key of a key the records name, which no input holds.
  FUZZ_CHECK(!st);
  auto outside = script::VerifyInputWithBudget(p, height, tx, 1, prev, nullptr);
  FUZZ_CHECK(!outside && outside.error().Is(script::ErrBadInputIndex));
  const Hash32 digest = script::BIP143SighashAll(tx, 0, script::P2PKHScript(keyHash), prev.Value);
  if (auto h = script::FindWitnessExtValue(in, wire::TLVTypeHybridSig); h && *h) {
    FUZZ_CHECK(!script::VerifyHybridP2WPKH(p, height, digest, keyHash, **h, nullptr));
  }
  (void)script::ShadowVerifyHybridRing(p, height, &tx, 0, prev);

  // Dilithium2 with a hostile key and signature.
  constexpr size_t kPk = crypto::dilithium::kPublicKeyBytes, kSig = crypto::dilithium::kSignatureBytes;
  if (in.size() >= kPk + kSig) {
    std::span<const uint8_t, kPk> pk(data, kPk);
    (void)crypto::dilithium::Verify(in.subspan(kPk, kSig), in.subspan(kPk + kSig), pk);
  }
  if (in.size() >= kPk) {
    // Signature lengths other than the scheme's are refused, never read past.
    std::span<const uint8_t, kPk> pk(data, kPk);
    FUZZ_CHECK(!crypto::dilithium::Verify(in.subspan(kPk, std::min(in.size() - kPk, kSig - 1)), in, pk));
  }
  return 0;
}
