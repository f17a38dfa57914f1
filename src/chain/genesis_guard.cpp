/*
 * Rebuilds the genesis merkle root and header hash from the configured coinbase, time, bits and
 * nonce, and compares each with its configured text. The first text that does not decode or value
 * that does not match ends the check with an error.
 */
#include "chain/genesis_guard.h"

#include <string>

#include "base/gofmt.h"
#include "base/hex.h"
#include "base/strings.h"
#include "hash/hash.h"
#include "merkle/merkle.h"
#include "pow/header.h"
#include "wire/tx.h"

namespace kwo::chain {

Status AssertGenesisParams(const params::ChainParams* p) {
  if (!p) return Ok();
  auto wantHash = decodeHashLEHex(p->GenesisHashHex);
  if (!wantHash) return Fail(Errorf("genesis guard: invalid GenesisHashHex: %w", wantHash.error()));
  auto wantRoot = decodeHashLEHex(p->GenesisMerkleRootHex);
  if (!wantRoot) return Fail(Errorf("genesis guard: invalid GenesisMerkleRootHex: %w", wantRoot.error()));

  std::string cbHex;
  // The hex may be wrapped over several lines: "ab\n cd" becomes "abcd". Other characters, an
  // inner tab included, are left for HexDecode to judge.
  for (char c : TrimSpace(p->GenesisCoinbaseTxHex)) {
    if (c != '\n' && c != '\r' && c != ' ') cbHex += c;
  }
  auto cbRaw = HexDecode(cbHex);
  if (!cbRaw) return Fail(Errorf("genesis guard: invalid GenesisCoinbaseTxHex: %w", cbRaw.error()));
  auto cb = wire::ParseTxV1(*cbRaw);
  if (!cb) return Fail(Errorf("genesis guard: failed to parse coinbase tx: %w", cb.error()));

  const Hash32 txid = cb->value.TxID();
  const Hash32 root = merkle::Root(std::span<const Hash32>(&txid, 1));
  // Compared before the header is built, so a hash mismatch further down cannot come from the
  // coinbase disagreeing with the configured root.
  if (root != *wantRoot) {
    return Fail(Errorf("[CRITICAL CONSENSUS ERROR] Genesis MerkleRoot mismatch\nExpected (params): %s\nActual (computed): %s\n",
                       p->GenesisMerkleRootHex, hash::Hex32LE(root)));
  }

  pow::HeaderV1 h;
  // The version is fixed here, not configured: a genesis hash mined with another version does not
  // match.
  h.Version = 1;
  h.MerkleRoot = root;
  h.Time = p->GenesisTime;
  h.Bits = p->GenesisBits;
  h.Nonce = p->GenesisNonce;
  const Hash32 got = h.HashLE();
  if (got != *wantHash) {
    return Fail(Errorf("[CRITICAL CONSENSUS ERROR] Genesis Hash mismatch\nExpected (params): %s\nActual (computed): %s\n\n"
                       "Possible causes:\n1) params modified without re-mining\n2) genesis construction logic changed\n"
                       "3) endianness mismatch in hash encoding\n",
                       p->GenesisHashHex, hash::Hex32LE(got)));
  }
  return Ok();
}

}  // namespace kwo::chain
