// Encoders and decoders of the structured peer message payloads. Decoders are strict and cheap to
// refuse: a declared count is checked against the message's limit and against the bytes actually
// present before any storage is reserved, every range is checked before it is read, and each failure
// is one of the fixed error values below. A decoder returns its values or an error, never both.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/xolun/native_tx.h"

namespace kwo::p2p {

inline const ErrorId ErrTooManyInv{"too many inv vectors"};
inline const ErrorId ErrShortInv{"short inv"};
inline const ErrorId ErrTrailingInv{"trailing inv"};
inline const ErrorId ErrTooManyHeaders{"too many headers"};
inline const ErrorId ErrShortHeaders{"short headers"};
inline const ErrorId ErrTrailingHeaders{"trailing headers"};
inline const ErrorId ErrTooManyLocators{"too many locators"};
inline const ErrorId ErrShortLocator{"short locator"};
inline const ErrorId ErrBadStopHash{"bad stop hash"};
inline const ErrorId ErrCmpctBlockShort{"cmpctblock short"};
inline const ErrorId ErrCmpctBlockTooMany{"cmpctblock too many txids"};
inline const ErrorId ErrCmpctBlockTruncated{"cmpctblock truncated"};
inline const ErrorId ErrGetBlockTxnShort{"getblocktxn short"};
inline const ErrorId ErrGetBlockTxnTooMany{"getblocktxn too many"};
inline const ErrorId ErrGetBlockTxnTruncated{"getblocktxn truncated"};
inline const ErrorId ErrBlockTxnShort{"blocktxn short"};
inline const ErrorId ErrBlockTxnTooMany{"blocktxn too many"};
inline const ErrorId ErrBlockTxnTxTooLarge{"blocktxn tx too large"};
inline const ErrorId ErrBlockTxnTruncated{"blocktxn truncated"};
inline const ErrorId ErrTooManyAddrs{"too many addrs"};
inline const ErrorId ErrShortAddr{"short addr"};
inline const ErrorId ErrBadIPLen{"bad ip len"};
inline const ErrorId ErrTrailingAddr{"trailing addr"};
inline const ErrorId ErrTrailingXolunNativeTx{"trailing xolunnative tx bytes"};
inline const ErrorId ErrShortRingSidecar{"short ring sidecar"};
inline const ErrorId ErrTooManyRingSidecarTxs{"too many ring sidecar txs"};
inline const ErrorId ErrBadRingSidecarTx{"bad ring sidecar tx"};
inline const ErrorId ErrTrailingRingSidecar{"trailing ring sidecar bytes"};

// Count limits of the list messages.
inline constexpr uint64_t kMaxInvVectors = 50'000;
inline constexpr uint64_t kMaxHeaders = 2'000;
inline constexpr uint64_t kMaxLocators = 64;
inline constexpr uint64_t kMaxCmpctTxIDs = 1'000'000;
inline constexpr uint64_t kMaxGetBlockTxn = 1'000'000;
inline constexpr uint64_t kMaxBlockTxn = 200'000;
inline constexpr uint64_t kMaxBlockTxnTxBytes = 20'000'000;
inline constexpr uint64_t kMaxAddrs = 2'000;
inline constexpr uint64_t kMaxRingSidecarTxs = 10'000;
inline constexpr uint64_t kMaxRingSidecarTxBytes = 16'777'216;

// Inventory types.
inline constexpr uint32_t kInvTx = 1;
inline constexpr uint32_t kInvBlock = 2;
inline constexpr uint32_t kInvCmpctBlock = 3;

struct InvVector {
  uint32_t Type = 0;
  Hash32 Hash{};
  friend bool operator==(const InvVector&, const InvVector&) = default;
};

// IP is 4 or 16 bytes.
struct NetAddr {
  Bytes IP;
  uint16_t Port = 0;
  friend bool operator==(const NetAddr&, const NetAddr&) = default;
};

using Header80 = std::array<uint8_t, 80>;

struct GetHeadersMsg {
  std::vector<Hash32> Locator;
  Hash32 Stop{};
  friend bool operator==(const GetHeadersMsg&, const GetHeadersMsg&) = default;
};
struct CmpctBlockMsg {
  Header80 Header{};
  std::vector<Hash32> TxIDs;
  friend bool operator==(const CmpctBlockMsg&, const CmpctBlockMsg&) = default;
};
struct GetBlockTxnMsg {
  Hash32 BlockHash{};
  std::vector<Hash32> Missing;
  friend bool operator==(const GetBlockTxnMsg&, const GetBlockTxnMsg&) = default;
};
struct BlockTxnMsg {
  Hash32 BlockHash{};
  std::vector<Bytes> Txs;  // raw serialised transactions
  friend bool operator==(const BlockTxnMsg&, const BlockTxnMsg&) = default;
};
struct XolunNativeBlockSidecar {
  Hash32 BlockHash{};
  std::vector<wire::XolunNativeTxV1> Txs;
  friend bool operator==(const XolunNativeBlockSidecar&, const XolunNativeBlockSidecar&) = default;
};

// The 32-bit FNV-1a hash of the chain id's bytes, carried in the version message.
uint32_t ChainIDTag(std::string_view chainID);

Bytes EncodeInv(const std::vector<InvVector>& vectors);
Result<std::vector<InvVector>> DecodeInv(ByteSpan payload);

// Each header is written unchanged (callers pass 80-byte headers).
Bytes EncodeHeaders(const std::vector<Bytes>& headers);
Result<std::vector<Header80>> DecodeHeaders(ByteSpan payload);

Bytes EncodeGetHeaders(const std::vector<Hash32>& locator, const Hash32& stop);
Result<GetHeadersMsg> DecodeGetHeaders(ByteSpan payload);

Bytes EncodeTxProof(const Hash32& blockHash, uint32_t position, const std::vector<Hash32>& branch);

Bytes EncodeCmpctBlock(const Header80& header, const std::vector<Hash32>& txids);
// The header is returned as the first 80 payload bytes; the caller parses it.
Result<CmpctBlockMsg> DecodeCmpctBlock(ByteSpan payload);

Bytes EncodeGetBlockTxn(const Hash32& blockHash, const std::vector<Hash32>& missing);
Result<GetBlockTxnMsg> DecodeGetBlockTxn(ByteSpan payload);

Bytes EncodeBlockTxn(const Hash32& blockHash, const std::vector<Bytes>& rawTxs);
Result<BlockTxnMsg> DecodeBlockTxn(ByteSpan payload);

// An IPv4-mapped 16-byte address is written as its 4 IPv4 bytes; the decoder keeps 4 or 16 as sent.
Bytes EncodeAddr(const std::vector<NetAddr>& addrs);
Result<std::vector<NetAddr>> DecodeAddr(ByteSpan payload);

// Exactly one transaction in its full serialisation.
Result<wire::XolunNativeTxV1> DecodeXolunNativeTx(ByteSpan payload);

Bytes EncodeXolunNativeBlockSidecar(const Hash32& blockHash, const std::vector<wire::XolunNativeTxV1>& txs);
Result<XolunNativeBlockSidecar> DecodeXolunNativeBlockSidecar(ByteSpan payload);

}  // namespace kwo::p2p
