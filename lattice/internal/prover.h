// Transfer proof generation. The request is the wallet's transfer proof request: the real input
// with its witness, the 64-member ring, one destination per output (key record, asset, amount,
// destination binding carrying the output's witness, optionally the commitment derived from that
// witness), the fee with its fee block, the action digest and the transcript alignment record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "internal/support.h"

namespace kwo::lattice {

struct Destination {
  ByteSpan key_record;  // {2: 2, 10: pk, 11: 768}, which also opens the binding
  ByteSpan pk;
  Hash32 asset{};
  uint64_t amount = 0;
  ByteSpan binding;
  ByteSpan requested_commitment;  // field 10, empty when absent
};

// A parsed request; views into the request bytes.
struct TransferRequest {
  uint64_t network_id = 0;
  Hash32 crs_id{};
  uint64_t epoch = 0;
  // Real input.
  Hash32 input_asset{};
  uint64_t input_amount = 0;
  ByteSpan input_commitment;
  ByteSpan spend_secret;
  uint64_t real_index = 0;
  ByteSpan seed_a, masking_seed;
  std::vector<ByteSpan> ring;
  std::vector<Destination> destinations;
  uint64_t fee = 0;
  Hash32 asset{};
  ByteSpan fee_block;
  ByteSpan action;
  ByteSpan alignment;
};

// One destination of a request: {1: key record, 2: {1: asset}, 3: amount, 4: binding, 10: commitment},
// the key record {2: 2, 10: 1184-byte ML-KEM key, 11: 768}. nullopt for anything else.
std::optional<Destination> ReadDestination(ByteSpan b);

// Strict reader of the request layout.
std::expected<TransferRequest, Refusal> ReadTransferRequest(ByteSpan request);

// The artifact of the transfer, read back and verified before it is returned. Draws the ML-KEM
// encapsulation randomness of each output note from the OS; everything else is deterministic.
std::expected<Bytes, Refusal> ProveTransfer(const TransferRequest& r);

}  // namespace kwo::lattice
