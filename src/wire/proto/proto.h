// Hand-written protobuf field reader and writer shared by every protobuf message of the system
// (proof artifacts, verifier messages, library configuration, notes, coinbase mint metadata).
// The reader returns the raw fields in order; each message's own reader decides which wire
// types it accepts, what a repeated field means and what it skips.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::wire {

inline const ErrorId ErrProtoBadFieldNumber{"bad protobuf field number"};
inline const ErrorId ErrProtoShortFixed64{"short protobuf fixed64"};
inline const ErrorId ErrProtoShortFixed32{"short protobuf fixed32"};
inline const ErrorId ErrProtoShortBytes{"short protobuf bytes"};
// Message "unsupported protobuf wire type %d".
inline const ErrorId ErrProtoUnsupportedWireType{"unsupported protobuf wire type"};
inline const ErrorId ErrProtoVarintOverflow{"protobuf varint overflow"};
inline const ErrorId ErrProtoBadVarint{"bad protobuf varint"};

// Wire types.
inline constexpr int kProtoVarint = 0;
inline constexpr int kProtoFixed64 = 1;
inline constexpr int kProtoBytes = 2;
inline constexpr int kProtoFixed32 = 5;

// One field as the reader returns it.
struct protoField {
  uint64_t num = 0;  // field number (key >> 3; no upper bound)
  int wire = 0;      // wire type
  uint64_t u = 0;    // the value for wire type 0; 0 otherwise (fixed fields are skipped)
  Bytes bytes;       // a copy of the content for wire type 2; empty otherwise
};

struct ProtoVarint {
  uint64_t value = 0;
  size_t len = 0;  // bytes used
};

// Base-128 varint, least significant group first, at most 10 bytes; longer-than-needed forms
// are accepted. Errors: "bad protobuf varint" (runs out, or a 10th byte that continues) and
// "protobuf varint overflow" (a 10th byte above 1).
Result<ProtoVarint> readProtoVarint(ByteSpan b);

// Every field of b in order (repeats stay separate). Wire types 0, 1, 2 and 5 are read;
// others fail with "unsupported protobuf wire type %d".
Result<std::vector<protoField>> parseProtoFields(ByteSpan b);

// The number of fields of b, read with the rules and errors of parseProtoFields but without
// building or copying anything. The walk stops once it has counted max + 1 fields (what follows is
// not read), so a caller refuses an oversized message after at most max + 1 small steps.
Result<size_t> countProtoFields(ByteSpan b, size_t max);

// Writers append to buf and return it. Varints are written in the fewest bytes.
Bytes& protoAppendVarint(Bytes& buf, uint64_t v);
Bytes& protoAppendKey(Bytes& buf, uint64_t num, int wire);
Bytes& protoAppendVarintField(Bytes& buf, uint64_t num, uint64_t v);
Bytes& protoAppendBytesField(Bytes& buf, uint64_t num, ByteSpan content);

// The message {1: v}: 0x0A, the varint length of v, then v.
Bytes protoBytesValue(ByteSpan v);

}  // namespace kwo::wire
