// Where a chain's first block comes from and how its description travels: the compiled
// parameters, the description file <datadir>/mainnet/genesis.json, or a document fetched from a
// genesis URL; and the `init` command that writes the genesis block into an empty database.
//
// Locking: genesisInstallMu is the one lock under which any genesis block is installed in this
// process. EnsureGenesis reads the head and installs under it, and the dashboard's genesis route
// takes it around its own head test and install, so the two can never both install a block.
// It is taken before the engine lock (never while holding engineMu); the install functions take
// engineMu themselves, exclusively around StoreBlock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "chain/chain.h"
#include "params/params.h"
#include "wire/tx.h"

namespace kwo::cmd {

inline const ErrorId ErrMissingGenesisCoinbase{"missing genesis coinbase tx hex"};
inline const ErrorId ErrCoinbaseTrailingBytes{"coinbase tx has trailing bytes"};
inline const ErrorId ErrNotCoinbase{"provided tx is not coinbase"};
inline const ErrorId ErrNilGenesisJSON{"nil genesis json"};
inline const ErrorId ErrGenesisMagicMismatch{"genesis magic mismatch"};
inline const ErrorId ErrGenesisNonceWrapped{"genesis nonce wrapped during auto-search"};

// The largest genesis document read from a URL; a longer one is cut there.
inline constexpr size_t kMaxGenesisDocumentBytes = size_t{2} << 20;

extern Mutex genesisInstallMu;

// The genesis description, as the file and as the document served at a genesis URL. Members in
// this order when written; reading accepts any object (missing members zero, others ignored).
struct GenesisJSON {
  std::string Net{};            // "net"
  std::string ChainID{};        // "chain_id"
  uint32_t Magic = 0;         // "magic"
  uint16_t DefaultPort = 0;   // "default_port"
  uint32_t Time = 0;          // "time"
  uint32_t Bits = 0;          // "bits"
  uint32_t Nonce = 0;         // "nonce"
  std::string CoinbaseTxHex{};  // "coinbase_tx_hex"
  std::string MerkleRootLE{};   // "merkle_root_le"
  std::string GenesisHashLE{};  // "genesis_hash_le"

  friend bool operator==(const GenesisJSON&, const GenesisJSON&) = default;
};

// Decodes a document. Member names match exactly first, else without regard to letter case; a
// member of the wrong type or out of range for its field is an error.
Result<GenesisJSON> decodeGenesisJSON(std::string_view text);
// Two-space indent, no newline after the closing brace.
std::string encodeGenesisJSON(const GenesisJSON& gj);
// <datadir>/<network name>/genesis.json.
std::string genesisJSONPath(const params::ChainParams& p, std::string_view datadir);

// The coinbase of a genesis block from its (already trimmed) hex: decoded, parsed without
// trailing bytes, and of the coinbase shape.
Result<wire::TxV1> parseGenesisCoinbase(std::string_view hex);
// The block built from the genesis fields under the fixed header template (version 1, zero
// previous hash), with its proof of work checked; nothing is stored.
Result<wire::BlockV1> buildGenesisBlock(const params::ChainParams& p, uint32_t gTime, uint32_t gBits, uint32_t gNonce,
                                        std::string_view coinbaseHex);
// Network name, chain id and magic of a description against the parameters, in that order.
Status checkGenesisJSON(const params::ChainParams& p, const GenesisJSON* gj);

// Builds, checks and stores the genesis block.
Status initGenesisFromFields(const params::ChainParams& p, chain::Chain* ch, uint32_t gTime, uint32_t gBits,
                             uint32_t gNonce, std::string_view coinbaseHex) REQUIRES(genesisInstallMu);
Status initGenesisFromJSON(const params::ChainParams& p, chain::Chain* ch, const GenesisJSON* gj)
    REQUIRES(genesisInstallMu);

// Reads and decodes the file; the file-system error when it is missing.
Result<GenesisJSON> readGenesisJSONFile(const params::ChainParams& p, std::string_view datadir);
// The full description computed from the fields, written as the file.
Status writeGenesisJSON(const params::ChainParams& p, std::string_view datadir, uint32_t gTime, uint32_t gBits,
                        uint32_t gNonce, std::string_view coinbaseHex);
// The record written as the file (directory 0755, file 0644, content replaced in place).
Status writeGenesisJSONFromStruct(const params::ChainParams& p, std::string_view datadir, const GenesisJSON& gj);

// One GET, 8 s for the whole exchange, a status outside 200-299 gives "http %d", at most
// kMaxGenesisDocumentBytes of the body decoded.
Result<GenesisJSON> fetchGenesisJSON(std::string_view url);

// Makes sure the chain has a genesis block, from the first source that applies: the head, the
// compiled parameters, the file, the URLs in order. Returns whether a genesis exists afterwards.
// Errors of the head read, the compiled fields and the file are returned; URL errors are not.
// autoInit is accepted and not used.
Result<bool> EnsureGenesis(const params::ChainParams& p, chain::Chain* ch, std::string_view datadir,
                           const std::vector<std::string>& urls, bool autoInit) EXCLUDES(genesisInstallMu);

// Whether init's fields differ from the compiled ones (time, bits, or the coinbase text compared
// byte for byte, so letter case counts); the nonce is not part of it.
bool genesisFieldsChanged(const params::ChainParams& p, uint32_t gTime, uint32_t gBits, std::string_view coinbaseHex);

// The first nonce (from 0 upward) under which the header passes its proof of work; the header's
// own nonce is ignored. ErrGenesisNonceWrapped when none does.
Result<uint32_t> searchGenesisNonce(const pow::HeaderV1& h, const params::ChainParams& p);

// The work of `init` on an opened chain: the report lines on success, the stop message as the
// error. Option values are passed as given (before the cut to 32 bits).
Result<std::string> initOnChain(const params::ChainParams& p, chain::Chain& ch, std::string_view dbPath,
                                uint64_t optTime, uint64_t optBits, uint64_t optNonce, std::string_view optCoinbase)
    EXCLUDES(genesisInstallMu);

}  // namespace kwo::cmd
