// The posted output feed: records turned into wire outputs, the scan with the wallet's ML-KEM key,
// the proof-spendable filter (the witness must open the commitment it stores, as the lattice
// library judges it) and the split of the balance into what a transfer may spend and the rest.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/scan_request.h"
#include "http/server.h"
#include "wallet/ringwallet.h"
#include "wallet/store/store.h"
#include "wire/xolun/artifact.h"

namespace kwo::companion {

using wallet::store::OwnedOutput;

inline const ErrorId ErrBadTxid{"bad txid"};
inline const ErrorId ErrBadOneTimePub{"bad one_time_pub"};
inline const ErrorId ErrBadCommitment{"bad commitment"};
inline const ErrorId ErrBadECDHInfo{"bad ecdh_info"};
inline const ErrorId ErrAddressMismatch{"mnemonic/address mismatch: derived address does not match wallet address"};

// A feed record as the chain holds it.
struct clientWireOutput {
  wire::TxOutXolunNative out;
  Hash32 txid{};
};

// Each hex text trimmed and decoded (either case): txid, one-time key and commitment of 32 bytes,
// the note of any length; the first member that fails names the error.
Result<clientWireOutput> toWireOutput(const clientOutputRecord& r);

struct clientScanResult {
  std::vector<OwnedOutput> owned;  // in posted order, Height from the record
  wallet::RingWalletConfig wallet;
};

// Derives the wallet (the address, when given, must match exactly after trimming) and opens every
// record with the wallet's ML-KEM key alone. Records that do not convert or do not open are
// skipped. A global index is scanned once, by its first record that converts: a page posted twice
// or overlapping windows must not count an output twice.
Result<clientScanResult> scanClientOutputs(const clientScanRequest& req);
// The same with the address to check given apart (a transfer checks its sender when the request
// names no address), so that no copy of the request and its records is made for it.
Result<clientScanResult> scanClientOutputs(const clientScanRequest& req, std::string_view address);

// A v3 output with note material of canonical lengths whose stored commitment the library accepts
// and whose witness derives exactly that commitment: as derived (a block reward's), or with the
// output's amount bound into it (every transfer output's, received or change). The raw commitment
// may be the plain or the packed form; the library decides which it takes.
bool clientOutputV19NativeOpenable(const OwnedOutput& o);
std::vector<OwnedOutput> clientFilterNativeOpenableV19(std::span<const OwnedOutput> outs);

// The proof-spendable outputs of a scan, order kept: the builder's v3 filter, then the test above.
// The vault balance scan, the quote and the build use this same chain.
std::vector<OwnedOutput> clientProofSpendableOutputs(std::span<const OwnedOutput> owned);

struct clientBalanceSplit {
  uint64_t totalDecrypted = 0;  // every owned output
  uint64_t transferable = 0;    // the proof-spendable ones
  std::vector<OwnedOutput> spendable;
  size_t archivedOutputs = 0;  // decrypted but not proof-spendable
  uint64_t archivedBalance = 0;
};
clientBalanceSplit clientSplitBalance(std::span<const OwnedOutput> owned);

// The "/scan-outputs" answer of a bound request: the scan, the split and every member; a scan error
// answers 400. The request's mnemonic is wiped.
http::Response scanOutputsAnswer(clientScanRequest& r);

}  // namespace kwo::companion
