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
#include "wire/xolun/compact_ref.h"

namespace kwo::wallet::txbuilder {

inline const ErrorId ErrInsufficientFunds{"insufficient funds"};
inline const ErrorId ErrXolunV3RequiresOneInput{"xolun v3 native transfer currently requires exactly one real input"};
inline const ErrorId ErrXolunV3NotReady{"xolun v3 wallet path is not ready for this spend"};
inline const ErrorId ErrXolunV3RequiresMLKEMAddress{"xolun v3 recipient address requires ML-KEM public key"};
inline const ErrorId ErrXolunV3RequiresV3Witness{
    "xolun v3 spend requires an owned v3 note witness and raw Xolun commitment"};
inline const ErrorId ErrResolverRequired{"ring member resolver is required"};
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

// Looks any chain output up by global index (the chain's privacy output set, or the companion's
// local copy of it).
using OutputResolverGidx = wire::XolunOutputByGidxResolver;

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

// Filled by the wallet; serves one build at a time. Store, Selector and Resolver are borrowed and
// must outlive the builder.
struct TxBuilder {
  store::WalletStore* Store = nullptr;
  decoy::Selector* Selector = nullptr;
  // Chain outputs by global index, for the ring's commitments; required by a privacy transfer.
  OutputResolverGidx* Resolver = nullptr;
  Bytes KWOPrivateKey;  // carried for the caller
  // Random source of the coin choice and of ring shuffles; empty means the OS CSPRNG.
  decoy::RandFunc Rand;

  // A privacy transfer (transfer.cpp): sets the strict v3 selection on req and builds with
  // CreateXolunV3Tx. A null req fails with "nil send request".
  Result<wire::XolunNativeTxV1> CreatePrivacyTx(SendRequest* req);
  // One owned v3 input in a 64-member ring, the recipients plus a change or padding output, the
  // proof from the lattice library, verified here by the consensus rules; returns the version 20
  // form. The chosen input stays frozen after success and is released after any later failure.
  Result<wire::XolunNativeTxV1> CreateXolunV3Tx(const SendRequest* req);
};

}  // namespace kwo::wallet::txbuilder
