/*
 * Applies the coinbase mint rules and routes versions for the archived interface. A mint goes from
 * VerifyCoinbaseMintTxV21, which checks the shape and parses the summary, to
 * VerifyCoinbaseMintArtifactV3, which compares summary, cached output and metadata with the amount
 * the caller passes. The metadata is read by a small protobuf reader kept here, built on
 * readVarintLocal. Other transactions get the shared v3 precheck through PrecheckTxV21.
 */
#include "xolunnative/xolunnative.h"

#include <algorithm>

#include "hash/hash.h"

namespace kwo::xolunnative {

namespace {

constexpr int kWireVarint = 0;
constexpr int kWireBytes = 2;

struct LocalVarint {
  uint64_t value = 0;
  size_t len = 0;
};

// At most 10 bytes; the 10th must be 0 or 1. Anything else does not read.
std::optional<LocalVarint> readVarintLocal(ByteSpan b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size() && i < 10; ++i) {
    const uint8_t c = b[i];
    // Nine bytes of 7 bits fill bits 0 to 62, so the tenth has room for bit 63 alone; a larger
    // value or a continuation bit would overflow 64 bits.
    if (i == 9) {
      if (c > 1) return std::nullopt;
      return LocalVarint{v | (uint64_t(c) << 63), 10};
    }
    // Groups come lowest first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300, with len 2.
    v |= uint64_t(c & 0x7F) << (7 * i);
    if ((c & 0x80) == 0) return LocalVarint{v, i + 1};
  }
  // Reached when the input is empty or ends while the continuation bit is still set.
  return std::nullopt;
}

bool isAllZero(const Hash32& h) {
  return std::all_of(h.begin(), h.end(), [](uint8_t c) { return c == 0; });
}

}  // namespace

ConsensusLimits DefaultConsensusLimits() { return xolunconsensus::DefaultConsensusLimits(); }

// The static is hashed on the first call and reused; its initialisation is thread-safe by the
// language.
Hash32 NativeAssetID() {
  static const Hash32 id = hash::Sha256(AsBytes(kNativeAssetLabel));
  return id;
}

Hash32 ExpectedCoinbaseActionCommitment(uint64_t minted) {
  Bytes pre;
  pre.reserve(kCoinbaseMintMetadataTag.size() + 8 + 32);
  Append(pre, AsBytes(kCoinbaseMintMetadataTag));
  PutU64LE(pre, minted);
  Append(pre, NativeAssetID());
  return hash::Sha256(pre);
}

bool IsCoinbaseMintTx(const wire::XolunNativeTxV1& tx) {
  return tx.Version == wire::kXolunTxVersionV3 && tx.Vin.empty();
}

Status RequireXolunV3TxVersion(const wire::XolunNativeTxV1& tx) {
  if (wire::IsXolunV3Version(tx.Version)) return Ok();
  return Fail(ErrDeprecatedTxVersion);
}

Status PrecheckTxV21(const wire::XolunNativeTxV1& tx, const ConsensusLimits&) {
  if (!wire::IsXolunV3Version(tx.Version)) return Fail(ErrDeprecatedTxVersion);
  // The summary is dropped and just the verdict kept. A mint does not pass here, since the
  // precheck demands at least one input.
  KWO_TRY(xolunconsensus::PrecheckTxV3(tx, DefaultConsensusLimits()));
  return Ok();
}

Status VerifyTxV21(const wire::XolunNativeTxV1& tx, OutputResolverGidx*, const Backend*, const ConsensusLimits&) {
  if (!wire::IsXolunV3Version(tx.Version)) return Fail(ErrDeprecatedTxVersion);
  return Fail(ErrBackendNotSupported);
}

// The shape is tested before the summary is parsed, which spares the parse for a plainly wrong
// transaction. VerifyCoinbaseMintArtifactV3 repeats these tests because it can also be called
// directly with a summary.
Status VerifyCoinbaseMintTxV21(const wire::XolunNativeTxV1& tx, uint64_t minted, const Backend*) {
  if (tx.Version != wire::kXolunTxVersionV3) return Fail(ErrDeprecatedTxVersion);
  if (!tx.Vin.empty() || tx.Fee != 0) return Fail("bad xolun coinbase mint shape");
  auto s = KWO_TRY(tx.XolunSummary());
  return VerifyCoinbaseMintArtifactV3(tx, s, minted);
}

Status VerifyCoinbaseMintArtifactV3(const wire::XolunNativeTxV1& tx, const wire::XolunArtifactSummary& s,
                                    uint64_t minted) {
  if (tx.Version != wire::kXolunTxVersionV3) return Fail(ErrDeprecatedTxVersion);
  if (!tx.Vin.empty() || tx.Fee != 0) return Fail("bad xolun coinbase mint tx cache");
  if (s.InputCount != 0 || !s.InputRings.empty() || !s.LinkingTagHashes.empty()) {
    return Fail("xolun coinbase must not carry spend inputs, rings, or linking tags");
  }
  // Three counts must agree on one output; this also makes the index 0 accesses below valid.
  if (s.OutputCount != 1 || s.Outputs.size() != 1 || tx.Vout.size() != 1) {
    return Fail("xolun coinbase must produce exactly one ML-KEM output");
  }
  if (tx.Vout[0].Commitment != s.Outputs[0].Commitment || tx.Vout[0].OneTimePub != s.Outputs[0].OneTimePub) {
    return Fail("xolun coinbase output cache mismatch");
  }
  // Zero amounts do not suffice: the fee block itself must be present, so an artifact that leaves
  // it out is refused.
  if (s.Fee != 0 || s.FeeBlockAmount != 0 || !s.HasFeeBlock) {
    return Fail("xolun coinbase requires explicit zero fee block");
  }
  if (s.ProofSystem != 1 || s.ParameterSet != 19) {
    return Fail("xolun coinbase requires v19-only native lattice proof profile");
  }
  if (!s.HasAssetID) return Fail("xolun coinbase missing asset id");
  const Hash32 native = NativeAssetID();
  if (s.AssetID != native) return Fail("xolun coinbase asset id mismatch");
  if (s.OutputSchemes.size() != 1 || s.OutputSchemes[0] != 1) {
    return Fail("xolun coinbase output must use ML-KEM encryption scheme");
  }
  // The 32-byte length is settled here; the content of the action commitment is compared at the
  // end.
  if (s.CompactProof.empty() || s.ActionCommitment.size() != 32 || isAllZero(s.ArtifactDigest)) {
    return Fail("xolun coinbase missing compact proof, action commitment, or digest");
  }
  const CoinbaseMintMetadata meta = parseCoinbaseMintMetadata(s.ExtraPublicData);
  if (!meta.ok) return Fail("missing xolun coinbase mint metadata");
  if (meta.Amount != minted) return Fail("xolun coinbase mint amount mismatch");
  if (meta.AssetID != native) return Fail("xolun coinbase metadata asset mismatch");
  // The commitment is recomputed from the caller's minted amount, so metadata and commitment must
  // both agree with that same figure.
  const Hash32 expected = ExpectedCoinbaseActionCommitment(minted);
  if (!std::equal(s.ActionCommitment.begin(), s.ActionCommitment.end(), expected.begin(), expected.end())) {
    return Fail("xolun coinbase action commitment mismatch");
  }
  return Ok();
}

// Walks the record once, skipping unknown fields of wire types 0 and 2. Example: 10 05 has key 16,
// so field 2 of type 0, and sets Amount to 5. A repeated amount or asset id keeps the last one
// read. Failures return a fresh empty record, so a half-filled one never gets out.
CoinbaseMintMetadata parseCoinbaseMintMetadata(ByteSpan b) {
  CoinbaseMintMetadata out;
  bool haveTag = false, haveAmount = false, haveAsset = false;
  size_t off = 0;
  while (off < b.size()) {
    auto key = readVarintLocal(b.subspan(off));
    if (!key) return {};
    off += key->len;
    const uint64_t num = key->value >> 3;
    const int wire = int(key->value & 7);
    if (wire == kWireVarint) {
      auto v = readVarintLocal(b.subspan(off));
      if (!v) return {};
      off += v->len;
      if (num == 2) {
        out.Amount = v->value;
        haveAmount = true;
      }
    } else if (wire == kWireBytes) {
      auto n = readVarintLocal(b.subspan(off));
      if (!n) return {};
      off += n->len;
      // Comparing with the bytes that remain, rather than adding to off, cannot overflow for a
      // huge declared length.
      if (n->value > b.size() - off) return {};
      const ByteSpan content = b.subspan(off, size_t(n->value));
      off += size_t(n->value);
      if (num == 1) {
        // Another text in field 1 is no parse error, but haveTag stays false and the record then
        // reads as absent.
        if (AsString(content) == kCoinbaseMintMetadataTag) haveTag = true;
      } else if (num == 3) {
        auto id = parseProtoFixed32ValueLocal(content);
        if (!id) return {};
        out.AssetID = *id;
        haveAsset = true;
      }
    } else {
      return {};
    }
  }
  if (!(haveTag && haveAmount && haveAsset)) return {};
  out.ok = true;
  return out;
}

// Returns the fields in input order with repeats kept; empty input gives an empty list, not an
// error. Byte contents are copied, so the result does not depend on b staying alive.
Result<std::vector<protoFieldLocal>> parseProtoFieldsLocal(ByteSpan b) {
  std::vector<protoFieldLocal> fields;
  size_t off = 0;
  while (off < b.size()) {
    auto key = readVarintLocal(b.subspan(off));
    if (!key) return Fail("bad proto key");
    off += key->len;
    protoFieldLocal f;
    f.num = key->value >> 3;
    f.wire = int(key->value & 7);
    if (f.wire == kWireVarint) {
      auto v = readVarintLocal(b.subspan(off));
      if (!v) return Fail("bad proto varint");
      off += v->len;
      f.u = v->value;
    } else if (f.wire == kWireBytes) {
      auto n = readVarintLocal(b.subspan(off));
      // Here off still stands before the length varint, hence the extra n->len. The subtraction
      // cannot wrap, as those bytes were just read from b.
      if (!n || n->value > b.size() - off - n->len) return Fail("bad proto bytes");
      off += n->len;
      f.bytes.assign(b.begin() + off, b.begin() + off + size_t(n->value));
      off += size_t(n->value);
    } else {
      return Fail("unsupported proto wire");
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

// The whole input is parsed first, so damage after a good field 1 still gives nullopt. Unlike the
// metadata reader above, the first match wins.
std::optional<Hash32> parseProtoFixed32ValueLocal(ByteSpan b) {
  auto fields = parseProtoFieldsLocal(b);
  if (!fields) return std::nullopt;
  for (const auto& f : *fields) {
    if (f.num == 1 && f.wire == kWireBytes && f.bytes.size() == 32) {
      Hash32 v;
      std::copy(f.bytes.begin(), f.bytes.end(), v.begin());
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace kwo::xolunnative
