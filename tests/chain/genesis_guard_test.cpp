/*
 * Checks the guard that recomputes the genesis merkle root and block hash from the chain
 * parameters and compares them with the values stored beside them. The tests start from the
 * mainnet constants, reformat or damage a copy, and expect either a pass or a given error text.
 * Mismatches and undecodable fields have separate messages. The last test covers the hash decoders
 * on their own.
 */
#include <gtest/gtest.h>

#include "base/hex.h"
#include "chain/genesis_guard.h"
#include "params/params.h"

namespace kwo::chain {
namespace {

// Returns by value, so each caller may change fields without touching another test's parameters.
params::ChainParams Mainnet() { return params::Active(std::string(params::Mainnet)); }

TEST(GenesisGuard, BuiltInConstantsPass) {
  const auto p = Mainnet();
  EXPECT_TRUE(AssertGenesisParams(&p));
  // Null parameters pass, as there is nothing to compare.
  EXPECT_TRUE(AssertGenesisParams(nullptr));
}

TEST(GenesisGuard, CoinbaseHexMayBeSplitOverLines) {
  auto p = Mainnet();
  std::string split = "  \n";
  // Cuts the hex into 40-character pieces with line ends and blanks between them; the guard has to
  // drop these before decoding.
  for (size_t i = 0; i < p.GenesisCoinbaseTxHex.size(); i += 40) split += p.GenesisCoinbaseTxHex.substr(i, 40) + "\r\n ";
  p.GenesisCoinbaseTxHex = split;
  EXPECT_TRUE(AssertGenesisParams(&p));
  // The hashes may carry "0x".
  p.GenesisHashHex = "0x" + p.GenesisHashHex;
  EXPECT_TRUE(AssertGenesisParams(&p));
}

TEST(GenesisGuard, MismatchTexts) {
  const auto good = Mainnet();
  {
    auto p = good;
    p.GenesisMerkleRootHex = std::string(64, 'a');
    auto st = AssertGenesisParams(&p);
    ASSERT_FALSE(st);
    // The computed root comes from the untouched coinbase, so it is still the good one.
    EXPECT_EQ(st.error().message(), "[CRITICAL CONSENSUS ERROR] Genesis MerkleRoot mismatch\nExpected (params): " +
                                        std::string(64, 'a') + "\nActual (computed): " + good.GenesisMerkleRootHex + "\n");
  }
  {
    auto p = good;
    // The nonce is in the header but not in the merkle tree, so the root check passes and the hash
    // check fails.
    p.GenesisNonce += 1;
    auto st = AssertGenesisParams(&p);
    ASSERT_FALSE(st);
    const std::string msg = st.error().message();
    const std::string head = "[CRITICAL CONSENSUS ERROR] Genesis Hash mismatch\nExpected (params): " + good.GenesisHashHex +
                             "\nActual (computed): ";
    ASSERT_EQ(msg.substr(0, head.size()), head);
    const std::string computed = msg.substr(head.size(), 64);
    EXPECT_NE(computed, good.GenesisHashHex);
    EXPECT_TRUE(HexDecode(computed));
    EXPECT_EQ(msg.substr(head.size() + 64),
              "\n\nPossible causes:\n1) params modified without re-mining\n2) genesis construction logic changed\n"
              "3) endianness mismatch in hash encoding\n");
  }
}

TEST(GenesisGuard, DecodeFailures) {
  struct Case {
    const char* name;
    void (*mutate)(params::ChainParams&);
    std::string want;
  } cases[] = {
      {"hash short", [](params::ChainParams& p) { p.GenesisHashHex.resize(62); },
       "genesis guard: invalid GenesisHashHex: hash hex must be 32 bytes"},
      {"root not hex", [](params::ChainParams& p) { p.GenesisMerkleRootHex[0] = 'g'; },
       "genesis guard: invalid GenesisMerkleRootHex: encoding/hex: invalid byte: U+0067 'g'"},
      {"coinbase odd", [](params::ChainParams& p) { p.GenesisCoinbaseTxHex += "0"; },
       "genesis guard: invalid GenesisCoinbaseTxHex: encoding/hex: odd length hex string"},
      {"coinbase cut", [](params::ChainParams& p) { p.GenesisCoinbaseTxHex.resize(20); },
       "genesis guard: failed to parse coinbase tx: "},
  };
  // Messages are compared by prefix because the parser's own text follows the last one. Cutting
  // the coinbase to 20 characters leaves 10 valid bytes, so that case gets past hex decoding and
  // fails in the parser.
  for (const auto& tc : cases) {
    auto p = Mainnet();
    tc.mutate(p);
    auto st = AssertGenesisParams(&p);
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().message().substr(0, tc.want.size()), tc.want) << tc.name;
    EXPECT_NE(st.error().cause(), nullptr) << tc.name;
  }
}

TEST(GenesisGuard, DecodeHashLEHex) {
  const std::string hex64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  auto a = decodeHashLEHex("0x" + hex64);
  auto b = decodeHashHex(hex64);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)[1], 0x11);  // text order, no reversal
  EXPECT_EQ(decodeHashLEHex(hex64.substr(0, 62)).error().message(), "hash hex must be 32 bytes");
  // The prefix counts only at the very start: a blank before it is not trimmed.
  EXPECT_FALSE(decodeHashLEHex(" 0x" + hex64));
}

}  // namespace
}  // namespace kwo::chain
