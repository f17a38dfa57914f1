// What the chain needs besides the v3 consensus rules to judge privacy transactions: the coinbase
// mint rules, the version routing of the archived verifier interface, and the mint's constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/xolun/artifact.h"
#include "wire/xolun/native_tx.h"
#include "xolunconsensus/xolunconsensus.h"
#include "xolunnative/backend.h"

namespace kwo::xolunnative {

using xolunconsensus::ConsensusLimits;

inline constexpr int MandatoryRingSize = 64;

// Equal to the v3 rules' defaults (16, 16, 64, 64, 8388608).
ConsensusLimits DefaultConsensusLimits();

// Field 1 of the coinbase mint metadata.
inline constexpr std::string_view kCoinbaseMintMetadataTag = "KWO_XOLUN_COINBASE_MINT_V3";
static_assert(kCoinbaseMintMetadataTag.size() == 26);
// SHA-256 of this text is the asset id of the network's native coin.
inline constexpr std::string_view kNativeAssetLabel = "KWO_NATIVE_ASSET_V1";
static_assert(kNativeAssetLabel.size() == 19);

Hash32 NativeAssetID();
// SHA-256 of tag || minted (u64 little-endian) || native asset id: 66 bytes.
Hash32 ExpectedCoinbaseActionCommitment(uint64_t minted);

// Version 3 without inputs.
bool IsCoinbaseMintTx(const wire::XolunNativeTxV1& tx);
// ErrDeprecatedTxVersion unless the version is 3 or 20.
Status RequireXolunV3TxVersion(const wire::XolunNativeTxV1& tx);
// Versions 3 and 20: the v3 precheck under the default limits, whatever limits are given.
Status PrecheckTxV21(const wire::XolunNativeTxV1& tx, const ConsensusLimits& limits);
// Refuses every version other than 3 and 20 as deprecated. Versions 3 and 20 are verified by the v3
// rules; handed here they are refused with ErrBackendNotSupported, never accepted unverified.
Status VerifyTxV21(const wire::XolunNativeTxV1& tx, OutputResolverGidx* resolver, const Backend* backend,
                   const ConsensusLimits& limits);

// The first transaction of a block's ring payload that mints to a ring address: checked on these
// rules alone against the amount the block may mint; no library call. The backend is not used.
Status VerifyCoinbaseMintTxV21(const wire::XolunNativeTxV1& tx, uint64_t minted, const Backend* backend);
Status VerifyCoinbaseMintArtifactV3(const wire::XolunNativeTxV1& tx, const wire::XolunArtifactSummary& s,
                                    uint64_t minted);

// The mint metadata record (the artifact's extra public data): {1: tag, 2: amount, 3: {1: asset id}}
// in any order. A malformed record reads as absent (ok false, zero values).
struct CoinbaseMintMetadata {
  uint64_t Amount = 0;
  Hash32 AssetID{};
  bool ok = false;
};
CoinbaseMintMetadata parseCoinbaseMintMetadata(ByteSpan b);

// This module's field reader: wire types 0 and 2 only, field number 0 allowed.
struct protoFieldLocal {
  uint64_t num = 0;
  int wire = 0;
  uint64_t u = 0;
  Bytes bytes;
};
Result<std::vector<protoFieldLocal>> parseProtoFieldsLocal(ByteSpan b);
// The first field 1 of wire type 2 holding exactly 32 bytes; nullopt when there is none or b does
// not read.
std::optional<Hash32> parseProtoFixed32ValueLocal(ByteSpan b);

}  // namespace kwo::xolunnative
