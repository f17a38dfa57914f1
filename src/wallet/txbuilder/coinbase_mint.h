// The proof artifact of a coinbase mint: one ML-KEM-768 encrypted output paying newly minted coins
// to the miner, in the artifact's section layout, with the mint metadata as extra public data and a
// marker digest in place of a proof. The consensus side accepts it by the coinbase mint rules
// alone; the lattice library proves nothing here.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/xolun/artifact.h"

namespace kwo::wallet::txbuilder {

struct CoinbaseMintArtifactRequest {
  uint64_t Amount = 0;     // minted amount, greater than 0
  Bytes MLKEMPub;          // the miner's ML-KEM-768 public key, 1184 bytes
  uint64_t OutputIndex = 0;  // bound into the note context
  uint32_t NetworkID = 0;  // 0 stands for 1
  uint64_t Epoch = 0;      // written into the header and the note context
};

// Builds the artifact; a fresh witness each call, so two builds of one request differ.
Result<Bytes> BuildCoinbaseMintArtifactV3(const CoinbaseMintArtifactRequest& req);

// {1: "KWO_XOLUN_COINBASE_MINT_V3", 2: amount, 3: {1: asset id}}.
Bytes buildCoinbaseMintExtra(uint64_t amount, const Hash32& assetID);
// SHA-256 of the metadata tag, the amount (u64 LE) and the asset id.
Hash32 coinbaseMintActionCommitment(uint64_t amount, const Hash32& assetID);

// {1: header} {20: output}, then each only when non-empty: {21: fee block} {32: native proof}
// {40: metadata} {41: action commitment} {51: size profile}.
Bytes buildCoinbaseArtifactPublicPreimageR1C16(ByteSpan header, ByteSpan output, ByteSpan feeBlock,
                                               ByteSpan nativeProof, ByteSpan metadata, ByteSpan actionCommitment,
                                               ByteSpan sizeProfile);
// All 14 fields as varints, zeros included.
Bytes encodeCoinbaseArtifactSizeProfileR1C16(const wire::XolunArtifactSizeProfile& p);
// The base artifact with field 51 appended, its size profile found by fixed point (at most 16
// passes; the last encoding is used should they not settle).
Bytes appendCoinbaseArtifactSizeProfileR1C16(ByteSpan base, ByteSpan header, ByteSpan output, ByteSpan feeBlock,
                                             ByteSpan compactProofMarker, ByteSpan nativeProof, ByteSpan metadata,
                                             ByteSpan actionCommitment, ByteSpan digest);

}  // namespace kwo::wallet::txbuilder
