// The transfer builder's objects: the builder a wallet fills, one spend request, the outputs to
// create, the inputs with their rings, and the working state of one build.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "wallet/decoy/decoy.h"
#include "wallet/ringbuilder/ringbuilder.h"
#include "wallet/store/store.h"

namespace kwo::wallet::txbuilder {

inline const ErrorId ErrInsufficientFunds{"insufficient funds"};
inline const ErrorId ErrXolunV3RequiresOneInput{"xolun v3 native transfer currently requires exactly one real input"};
// A request whose amounts and fee do not fit in 64 bits.
inline const ErrorId ErrAmountOverflow{"amount overflow"};

// One output to build. The v3 construction reads Amount and MLKEMPublicKey and carries the rest.
struct Recipient {
  Hash32 OneTimePub{};
  uint64_t Amount = 0;
  Bytes ECDHInfo;
  Hash32 Mask{};          // blinding mask chosen by the recipient builder
  Bytes MLKEMPublicKey;   // 1184 bytes, from the recipient's ring address
};

// Turns an address into an output: (address, amount, output index).
using RecipientBuilderFunc = std::function<Result<Recipient>(const std::string& address, uint64_t amount, uint32_t index)>;

// One spent owned output with its decoys and, once fetched, its ring.
struct ResolvedInput {
  store::OwnedOutput Output;
  std::vector<decoy::DecoyRef> Decoys;
  std::optional<ringbuilder::BuiltRing> Ring;
};

struct SendRequest {
  std::vector<Recipient> Recipients;  // payment outputs, in output order
  uint64_t ManualFee = 0;             // used unchanged
  Bytes KWOPrivateKey;                // carried for the caller
  std::string ChangeAddress;          // ring address receiving change or padding
  RecipientBuilderFunc RecipientBuilder;
  std::vector<store::OwnedOutput> SelectedOutputs;  // non-empty: replaces automatic selection
  std::string SelectionHint;          // the caller's description of its policy, for its records
  // Both set: strict v3 selection (v3-spendable outputs only, exactly one input).
  bool PreferXolunV3 = false;
  bool DisableXolunNativeFallback = false;
};

// Working state of one build.
struct TxSession {
  std::vector<ResolvedInput> Inputs;  // in selection order
  std::vector<Recipient> Outputs;     // the recipients, then the change or padding output
  uint64_t Fee = 0;
  std::vector<Hash32> OutMasks, OutCommits, PseudoMasks, PseudoCommits;
  Bytes RangeProof;
  std::vector<Bytes> XolunMembershipProofs;
};

// Filled by the wallet; serves one build at a time. Store and Selector are borrowed and must
// outlive the builder.
struct TxBuilder {
  store::WalletStore* Store = nullptr;
  decoy::Selector* Selector = nullptr;
  Bytes KWOPrivateKey;  // carried for the caller
  // Random source of the coin choice and of ring shuffles; empty means the OS CSPRNG.
  decoy::RandFunc Rand;
};

}  // namespace kwo::wallet::txbuilder
