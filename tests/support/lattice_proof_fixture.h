// A small world for the lattice library's transfer proofs: a wallet-profile set-up, a toy privacy
// output set that answers the node's look-ups, coinbase mints, recipients that scan their notes,
// and a writer of the wallet's transfer proof request. Shared by the tests and the benchmark, so it
// reports failures by throwing instead of through the test framework.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "wallet/txbuilder/witness.h"
#include "wire/xolun/artifact.h"
#include "wire/xolun/compact_ref.h"
#include "wire/xolun/native_tx.h"
#include "xolunconsensus/xolunconsensus.h"

namespace kwo::lattice_test {

// Values of a test wallet's proof profile (the lengths are the request layout's).
Hash32 WalletCrsId();
Bytes WalletInitConfig();
Bytes WalletCrsConfig();
Hash32 NativeAsset();

// The wallet's set-up before every proof: global init, init, CRS, runtime mode.
void BindWalletRuntime();

// An ML-KEM-768 key pair of a recipient.
struct Recipient {
  Bytes pk, sk;
  Recipient();
};

// What a wallet knows of an output it can spend.
struct OwnedNote {
  uint64_t gidx = 0;
  uint64_t amount = 0;
  Bytes commitment;
  wallet::txbuilder::XolunV3Witness witness;
};

// A toy privacy output set indexed by global output index.
class Chain : public xolunconsensus::CommitmentResolver, public wire::XolunOutputByGidxResolver {
 public:
  uint64_t Add(const wire::TxOutXolunNative& out);
  // An output of someone else's: a note message holding only a fresh derived commitment.
  uint64_t AddDecoy();
  const wire::TxOutXolunNative& Output(uint64_t gidx) const { return outs_.at(gidx); }
  // The output's raw commitment (field 2 of its note).
  Bytes Commitment(uint64_t gidx) const;

  Result<bool> HasOutputCommitmentHash(const Hash32& hash) override;
  Result<std::optional<wire::TxOutXolunNative>> GetOutputByGidx(uint64_t gidx) override;

 private:
  std::vector<wire::TxOutXolunNative> outs_;
};

// A coinbase mint to `to`, laid out as the mint builder writes it, its transaction, and the output
// added to the chain and scanned by the recipient.
struct Mint {
  Bytes artifact;
  wire::XolunNativeTxV1 tx;
  OwnedNote note;
};
Mint MintTo(Chain& chain, const Recipient& to, uint64_t amount);

// The recipient's scan of an output: its note opened and decoded.
OwnedNote Receive(const Chain& chain, uint64_t gidx, const Recipient& to);

struct Payment {
  const Recipient* to;
  uint64_t amount;
};

// A transfer proof request as the wallet writes it, and what the wallet chose while writing it.
struct TransferRequest {
  Bytes bytes;
  std::vector<uint64_t> ring;  // global indexes in ring order
  size_t real_index = 0;
  std::vector<wallet::txbuilder::XolunV3Witness> output_witnesses;
};
// A 64-member ring: the spent note and 63 fresh decoys, the note at a random position.
std::vector<uint64_t> RingAround(Chain& chain, const OwnedNote& in, size_t& real_index);
// Each output gets a fresh witness unless `witnesses` gives them.
TransferRequest WriteTransferRequest(const Chain& chain, const OwnedNote& in, const std::vector<uint64_t>& ring,
                                     size_t real_index, const std::vector<Payment>& pay, uint64_t fee,
                                     const std::vector<wallet::txbuilder::XolunV3Witness>* witnesses = nullptr);

// The library's answer to a proof request.
struct ProofAnswer {
  uint32_t rc = 0;
  uint64_t status = 0;
  std::string message;
  Bytes artifact;
};
ProofAnswer Prove(const Bytes& request);

// The transactions a wallet would broadcast: version 3 (full artifact) and version 20 (rings as
// references), the latter through its byte encoding and back.
wire::XolunNativeTxV1 TxV3(const Bytes& artifact, const std::vector<uint64_t>& ring);
wire::XolunNativeTxV1 TxV20(const Bytes& artifact, const std::vector<uint64_t>& ring);

// Adds a verified transfer's outputs to the chain; returns their global indexes.
std::vector<uint64_t> Confirm(Chain& chain, const Bytes& artifact);

// A ready scenario: a mint to `owner`, spent once to `owner` (so the owner holds an amount-bound
// note) and a 64-member ring around that note.
struct Spendable {
  Chain chain;
  Recipient owner;
  OwnedNote coinbase_note;  // spent by the first transfer
  OwnedNote note;           // an output of the first transfer, amount-bound
};
void MakeSpendable(Spendable& s, uint64_t mint = 1'000'000);

}  // namespace kwo::lattice_test
