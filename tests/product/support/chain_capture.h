// The shared wallet test chain (wallets A and B; 64 blocks whose mints pay A) as a real node
// answers for it, for tests that serve it from FakeNode or build transfers over it.
//
//   const SharedChain& c = CaptureSharedChain();   // 64 records, blocks 0..64, A's and B's wallets
//   Result<TransferAToB> t = BuildTransferAToB(c);  // a real version-20 transfer A -> B
//   NodeProcess node;                               // a real `kwo node` over a copy of the chain
//
// The capture runs once per test run: the first program to ask starts `kwo node` over a copy of the
// chain with its RPC on loopback, asks it, and writes what it answered beside the chain's template
// in the build tree; later programs (and later calls) read that file until the template is rebuilt.
// Programs using it need the `wallet_chain` test fixture and run under scripts/netns-run.sh.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "product/support/kwo_process.h"
#include "rpcclient/client.h"
#include "wallet/ringwallet.h"
#include "wire/xolun/native_tx.h"

namespace kwo::product::testing {

// The chain's template directory in the build tree (A/, B/, data/).
std::string WalletChainTemplate();

// One canonical block as the node gave it.
struct CapturedBlock {
  int64_t height = 0;
  std::string hash;       // "getblockbyheight" "hash"
  std::string raw;        // the raw block as hex
  std::string header80;   // "getblockheader" "header80"
};

struct SharedChain {
  // The "getoutputsrange" records in global index order, members exactly as the node wrote them.
  std::vector<nlohmann::json> records;
  std::vector<CapturedBlock> blocks;  // heights 0 to the tip
  nlohmann::json syncHint;            // "getwalletsynchint" result
  nlohmann::json estimateFee;         // "estimatefee" result
  // The wallets, derived from the mnemonics in their wallet files (keys, address, mnemonic).
  wallet::RingWalletConfig walletA, walletB;

  int64_t tipHeight() const { return blocks.empty() ? -1 : blocks.back().height; }
  const std::string& bestHash() const { return blocks.back().hash; }
  // The records decoded as the wallet's node client decodes them.
  std::vector<rpcclient::OutputRecord> Decoded() const;
};

// The captured chain (see the top of this file); on failure the calling test has failed and the
// chain is empty.
const SharedChain& CaptureSharedChain();

// Strangers' outputs for a feed grown past the chain: each of the chain's records with a fresh
// random KEM ciphertext in its note, so no wallet opens it and scanning it costs what a stranger's
// output costs. The gidx members are the originals'; whoever serves them renumbers.
std::vector<nlohmann::json> DecoyRecords(const SharedChain& c);

// The global indexes of the records the wallet's ML-KEM key owns, by the wallet scanner.
std::vector<uint64_t> OwnedBy(const SharedChain& c, const wallet::RingWalletConfig& w);

// A privacy transfer from A to B, built with the wallet's transfer builder over the captured
// records: A's owned outputs in a wallet database of its own, decoys and ring members from the
// records. Above the node's fee floor by default.
inline constexpr uint64_t kTransferAmount = 1'234'567'890;
inline constexpr uint64_t kTransferFee = 2'000'000;
struct TransferAToB {
  wire::XolunNativeTxV1 tx;
  std::string rawHex;  // the full encoding, as "sendrawxolunnativetransaction" takes it
  uint64_t amount = 0, fee = 0;
};
Result<TransferAToB> BuildTransferAToB(const SharedChain& c, uint64_t amount = kTransferAmount,
                                       uint64_t fee = kTransferFee);

// A `kwo node` (a KwoProcess) over its own copy of the chain's data directory: P2P and RPC on free
// loopback ports, no seeds, relays or port mapping, the RPC token kNodeToken (so sending works).
inline constexpr const char* kNodeToken = "test-node-token";
class NodeProcess : public KwoProcess {
 public:
  // env entries are added to the process's (a fake wall clock for a mining node, for example).
  explicit NodeProcess(std::vector<std::string> extraArgs = {}, EnvList env = {});
  std::string RPCURL() const { return "http://" + rpc_ + "/"; }
  const std::string& rpcAddr() const { return rpc_; }
  // A node client with the token.
  std::shared_ptr<rpcclient::Client> Client(std::chrono::seconds timeout = std::chrono::seconds(30)) const;

 private:
  std::string rpc_;
};

}  // namespace kwo::product::testing
