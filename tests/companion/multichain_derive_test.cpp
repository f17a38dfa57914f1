// Multi-chain key derivation: the standard walks against their published vectors, the full
// derivation against well-known addresses of the standard test mnemonics, and the name, word and
// path rules with their exact error texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "addr/addr.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/strings.h"
#include "companion/multichain_derive.h"
#include "params/params.h"
#include "support/vectors.h"
#include "wallet/mnemonic.h"
#include "wallet/ringwallet.h"

namespace kwo::companion {
namespace {

// Dereferences the decode result without a check, so pass only hex known to be well formed, such
// as vector fields or keys the derivation printed itself.
Bytes H(std::string_view hex) { return *HexDecode(hex); }

// Published paths write hardened levels with "H"; ours with "'".
std::string Apostrophes(std::string path) {
  // Works on the by-value copy and swaps every capital H, so "m/0H/1" becomes "m/0'/1"; a path
  // that used H for anything else would be damaged.
  for (char& c : path) {
    if (c == 'H') c = '\'';
  }
  return path;
}

constexpr std::string_view kAbandonAbout =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// Twenty-three words plus "art" make 24. Each loop step leaves a trailing blank, so the last word
// is appended without a separator of its own.
std::string AbandonArt() {
  std::string m;
  for (int i = 0; i < 23; ++i) m += "abandon ";
  return m + "art";
}

std::vector<clientMultiDerivedR1C2E> Derive(std::string_view chain, std::string_view mnemonic,
                                            std::string_view passphrase = "") {
  auto r = deriveMultiChainR1C2E("mainnet", chain, mnemonic, passphrase);
  // The streamed text is evaluated only when the check fails, so error() is not reached on a
  // successful result.
  EXPECT_TRUE(r) << chain << ": " << r.error().message();
  // EXPECT_TRUE does not leave the helper, so a failed derivation still has to return something.
  // The empty vector makes a caller's size check fail; test the size before indexing where a
  // failure is possible.
  return r ? *r : std::vector<clientMultiDerivedR1C2E>{};
}

// Success yields a placeholder text, so a derivation that wrongly succeeds shows up as a readable
// mismatch and error() is not called on a good result.
std::string DeriveError(std::string_view chain, std::string_view mnemonic) {
  auto r = deriveMultiChainR1C2E("mainnet", chain, mnemonic, "");
  return r ? "<no error>" : r.error().message();
}

// A valid 24-word mnemonic of the ring wallet's own list.
std::string RingMnemonic() {
  Bytes entropy(32);
  // A fixed pattern keeps the mnemonic the same on every run. The cast wraps modulo 256: byte 0 is
  // 3, byte 22 is 245, byte 23 is 256 and becomes 0. The 32 bytes encode to 24 words.
  for (size_t i = 0; i < entropy.size(); ++i) entropy[i] = uint8_t(i * 11 + 3);
  return *wallet::entropyToMnemonic(entropy);
}

TEST(MultiChainVectors, Bip39SeedsAndMasterKeys) {
  const nlohmann::json j = kwo::testing::LoadVectors("bip39_bip32.json");
  // Without this an empty vector list would skip the loop and the test would pass having checked
  // nothing.
  ASSERT_FALSE(j["bip39"].empty());
  for (const auto& v : j["bip39"]) {
    const std::string mnemonic = v["mnemonic"];
    // The derivation takes 12 or 24 words; the seed function itself takes any text (18 words here).
    const size_t count = SplitFields(mnemonic).size();
    auto words = normalizeMnemonicWordsR1C2E(mnemonic);
    if (count == 12 || count == 24) {
      ASSERT_TRUE(words) << mnemonic;
      // Expects normalization to hand back the vector's text unchanged, so the seed computed below
      // from the raw mnemonic is also the seed of the normalized words.
      EXPECT_EQ(words->words, mnemonic);
    } else {
      ASSERT_FALSE(words) << mnemonic;
    }
    auto seed = bip39SeedR1C2E(mnemonic, v["passphrase"].get<std::string>());
    ASSERT_TRUE(seed);
    EXPECT_EQ(HexEncode(seed->b), v["seed"].get<std::string>()) << mnemonic;

    // The root extended private key: chain code at bytes 13..44, key at 46..77.
    const Bytes xprv = *addr::DecodeBase58(v["bip32_root_xprv"].get<std::string>());
    auto master = bip32MasterR1C2E(seed->b);
    ASSERT_TRUE(master);
    EXPECT_EQ(Bytes(master->chainCode.b.begin(), master->chainCode.b.end()), Bytes(xprv.begin() + 13, xprv.begin() + 45));
    // Byte 45 is the zero that pads the 32-byte private key to 33 bytes, which is why the key
    // starts at 46 although the chain code ends at 44.
    EXPECT_EQ(Bytes(master->key.b.begin(), master->key.b.end()), Bytes(xprv.begin() + 46, xprv.begin() + 78));
  }
}

// Each published path is walked twice: level by level with bip32ChildR1C2E, then in one call with
// deriveSecpPathR1C2E. Both must reach the same key, and the second also supplies the public point
// compared with the xpub.
TEST(MultiChainVectors, Bip32Chains) {
  const nlohmann::json j = kwo::testing::LoadVectors("bip39_bip32.json");
  for (const auto& v : j["bip32"]) {
    if (!v.contains("chains")) continue;  // the invalid extended keys concern key decoding only
    const Bytes seed = H(v["seed"].get<std::string>());
    for (const auto& c : v["chains"]) {
      const std::string path = Apostrophes(c["path"]);
      auto indexes = parseBIP32PathR1C2E(path);
      ASSERT_TRUE(indexes) << path;
      auto key = bip32MasterR1C2E(seed);
      ASSERT_TRUE(key);
      // The path "m" parses to an empty list, so the loop does not run and the master key itself
      // is compared. The assertion inside must stay there, because the next round dereferences the
      // key this round produced.
      for (uint32_t i : *indexes) {
        key = bip32ChildR1C2E(*key, i);
        ASSERT_TRUE(key) << path << ": " << key.error().message();
      }
      const Bytes xprv = *addr::DecodeBase58(c["xprv"].get<std::string>());
      EXPECT_EQ(Bytes(key->chainCode.b.begin(), key->chainCode.b.end()), Bytes(xprv.begin() + 13, xprv.begin() + 45))
          << "vector " << v["test_vector"] << " " << path;
      EXPECT_EQ(Bytes(key->key.b.begin(), key->key.b.end()), Bytes(xprv.begin() + 46, xprv.begin() + 78))
          << "vector " << v["test_vector"] << " " << path;
      // The same walk through the path function gives the key and its public point.
      auto walked = deriveSecpPathR1C2E(seed, path);
      ASSERT_TRUE(walked);
      EXPECT_EQ(walked->privateKey.b, key->key.b);
      const Bytes xpub = *addr::DecodeBase58(c["xpub"].get<std::string>());
      // Rebuilds the prefix of a compressed public key: 02 for an even Y, 03 for an odd one.
      // publicXY holds X in bytes 0 to 31 and Y in 32 to 63, big-endian, so byte 63 carries the
      // parity; a last byte of 0x30 gives 02 and 0x31 gives 03.
      const uint8_t parity = 0x02 | (walked->publicXY[63] & 1);
      // The xpub has the same layout as the xprv, with the parity prefix at byte 45 where the
      // private form has its zero. X follows at 46 to 77.
      EXPECT_EQ(xpub[45], parity) << path;
      EXPECT_EQ(Bytes(walked->publicXY.begin(), walked->publicXY.begin() + 32), Bytes(xpub.begin() + 46, xpub.begin() + 78))
          << path;
    }
  }
}

TEST(MultiChainVectors, EvmAddresses) {
  const nlohmann::json j = kwo::testing::LoadVectors("evm_address.json");
  ASSERT_FALSE(j["vectors"].empty());
  for (const auto& v : j["vectors"]) {
    const Bytes pub = H(v["public_key_uncompressed"].get<std::string>());
    // One marker byte plus 64 bytes of X and Y. This has to be asserted before the copy, since xy
    // has room for exactly 64 bytes and a longer key would run past its end.
    ASSERT_EQ(pub.size(), 65u);
    std::array<uint8_t, 64> xy;
    std::copy(pub.begin() + 1, pub.end(), xy.begin());
    EXPECT_EQ(evmAddressFromPubR1C2E(xy), v["address_eip55"].get<std::string>());
  }
  for (const auto& v : j["eip55_checksum"]) {
    // Drops the "0x" and then lowers every letter, so the capitals in the result can come only
    // from eip55Address and not from the input.
    std::string lower = v["address"].get<std::string>().substr(2);
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(eip55Address(lower), v["eip55_checksummed"].get<std::string>());
  }
  // The last part follows one mnemonic through seed, path and key, so a mismatch shows at the
  // first stage that differs.
  const auto& e = j["end_to_end_bip39_bip44"];
  auto seed = bip39SeedR1C2E(e["mnemonic"].get<std::string>(), e["passphrase"].get<std::string>());
  ASSERT_TRUE(seed);
  EXPECT_EQ(HexEncode(seed->b), e["bip39_seed"].get<std::string>());
  auto k = deriveSecpPathR1C2E(seed->b, e["path"].get<std::string>());
  ASSERT_TRUE(k);
  EXPECT_EQ(HexEncode(k->privateKey.b), e["private_key"].get<std::string>());
  // publicXY leaves out the 04 marker of an uncompressed key, so it is put back before comparing
  // with the published 65-byte form.
  EXPECT_EQ("04" + HexEncode(k->publicXY), e["public_key_uncompressed"].get<std::string>());
}

TEST(MultiChainVectors, Slip10Ed25519) {
  const nlohmann::json j = kwo::testing::LoadVectors("slip10_ed25519.json");
  ASSERT_FALSE(j["vectors"].empty());
  for (const auto& v : j["vectors"]) {
    const Bytes seed = H(v["seed"].get<std::string>());
    for (const auto& c : v["chains"]) {
      const std::string path = Apostrophes(c["path"]);
      auto k = slip10Ed25519PathR1C2E(seed, path);
      ASSERT_TRUE(k) << path;
      EXPECT_EQ(HexEncode(k->privateSeed.b), c["private"].get<std::string>()) << path;
      // The published form pads the 32-byte Ed25519 key with a leading zero byte to 33 bytes;
      // publicKey holds the bare 32, hence the added "00".
      EXPECT_EQ("00" + HexEncode(k->publicKey), c["public"].get<std::string>()) << path;
    }
  }
}

// The standard test mnemonics on every chain, and what the passphrase does.
TEST(MultiChainDerive, KnownAddresses) {
  const std::string trezor = kwo::testing::LoadVectors("bip39_bip32.json")["bip39"][0]["passphrase"];
  // An empty publicKeyHex means the row checks the address only; the guard in the loop below skips
  // the key comparison for it.
  struct Case {
    std::string mnemonic, passphrase, chain, address, publicKeyHex;
  };
  // Shared by the evm and hyperliquid rows: both use the path m/44'/60'/0'/0/0, so key and address
  // must be identical.
  const std::string evmPub =
      "0437b0bb7a8288d38ed49a524b5dc98cff3eb5ca824c9f9dc0dfdb3d9cd600f299a6179912b7451c09896c4098eca7ce6b2e58330672795e847c4d6af44e024230";
  const Case cases[] = {
      {std::string(kAbandonAbout), "", "evm", "0x9858EfFD232B4033E47d90003D41EC34EcaEda94", evmPub},
      {std::string(kAbandonAbout), "", "hyperliquid", "0x9858EfFD232B4033E47d90003D41EC34EcaEda94", evmPub},
      {std::string(kAbandonAbout), "", "tron", "TUEZSdKsoDHQMeZwihtdoBiN46zxhGWYdH", ""},
      {std::string(kAbandonAbout), "", "btc", "bc1p5cyxnuxmeuwuvkwfem96lqzszd02n6xdcjrs20cac6yqjjwudpxqkedrcr", ""},
      {std::string(kAbandonAbout), "", "solana", "HAgk14JpMQLgt6rVgv7cBQFJWFto5Dqxi472uT3DKpqk", ""},
      {std::string(kAbandonAbout), trezor, "evm", "0x9c32F71D4DB8Fb9e1A58B0a80dF79935e7256FA6", ""},
      {std::string(kAbandonAbout), trezor, "btc", "bc1p3ryfth56dp058avv97ppn065ctsk263puvwp4rcka3wpg6cudp9qd3jsuu", ""},
      {AbandonArt(), "", "evm", "0xF278cF59F82eDcf871d630F28EcC8056f25C1cdb", ""},
  };
  for (const auto& c : cases) {
    const auto got = Derive(c.chain, c.mnemonic, c.passphrase);
    // Must be fatal, because the lines below index got[0] and Derive returns an empty vector on
    // failure.
    ASSERT_EQ(got.size(), 1u) << c.chain;
    EXPECT_EQ(got[0].chain, c.chain);
    EXPECT_EQ(got[0].address, c.address) << c.chain << " passphrase " << c.passphrase;
    if (!c.publicKeyHex.empty()) {
      EXPECT_EQ(got[0].public_key_hex, c.publicKeyHex);
    }
    // The table uses just two mnemonics, so a row that is not kAbandonAbout is the 24-word one. A
    // third mnemonic of another length would need its own count here.
    EXPECT_EQ(got[0].word_count, c.mnemonic == kAbandonAbout ? 12 : 24);
  }
}

TEST(MultiChainDerive, AllGivesFiveChainsInOrderWithTheirPathsAndKeys) {
  const auto all = Derive("all", kAbandonAbout);
  ASSERT_EQ(all.size(), 5u);
  const std::string chains[] = {"evm", "hyperliquid", "tron", "btc", "solana"};
  const std::string paths[] = {"m/44'/60'/0'/0/0", "m/44'/60'/0'/0/0", "m/44'/195'/0'/0/0", "m/86'/0'/0'/0/0",
                               "m/44'/501'/0'/0'"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(all[i].chain, chains[i]);
    EXPECT_EQ(all[i].derivation_path, paths[i]);
    // Whole-record comparison: asking for "all" must give the same fields as asking for each chain
    // alone. at() throws on an empty result where [] would read past the end.
    EXPECT_EQ(all[i], Derive(chains[i], kAbandonAbout).at(0));
  }
  EXPECT_EQ(all[0].address, all[1].address);
  EXPECT_EQ(all[0].public_key_hex, all[1].public_key_hex);

  // Solana's key is the 32-byte key itself, the address its Base58 text.
  EXPECT_EQ(all[4].public_key_hex.size(), 64u);
  EXPECT_EQ(addr::EncodeBase58(H(all[4].public_key_hex)), all[4].address);

  // The taproot program is the tweaked key: it differs from the untweaked X shown as the key.
  const clientMultiDerivedR1C2E& btc = all[3];
  // "bc1p" is 4 characters, 32 bytes in 5-bit groups take 52, and the checksum takes 6: 62 in
  // total.
  EXPECT_EQ(btc.address.size(), 62u);
  EXPECT_EQ(btc.address.substr(0, 4), "bc1p");
  ASSERT_EQ(btc.public_key_hex.size(), 130u);
  // The key text is 04, X and Y: 2 + 64 + 64 = 130 digits. Skipping 2 and taking 64 leaves X, the
  // 32 bytes before the taproot tweak.
  const Bytes internalX = H(btc.public_key_hex.substr(2, 64));
  auto decoded = addr::DecodeBech32(btc.address);
  ASSERT_FALSE(decoded);  // bech32m: the bech32 decoder refuses its checksum
  EXPECT_NE(*encodeTaprootR1C2E(internalX), btc.address);

  // Pins the exact JSON text, including the field order and the word count as a bare number;
  // renaming or reordering fields in ToJSON breaks it.
  EXPECT_EQ(json::Marshal(all[0].ToJSON()),
            "{\"chain\":\"evm\",\"address\":\"0x9858EfFD232B4033E47d90003D41EC34EcaEda94\","
            "\"derivation_path\":\"m/44'/60'/0'/0/0\",\"public_key_hex\":\"" + all[0].public_key_hex +
                "\",\"word_count\":12}");
}

TEST(MultiChainDerive, NativeChain) {
  const std::string ring = RingMnemonic();
  const auto plain = Derive("kwo", ring);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].derivation_path, "KWO native recovery");
  EXPECT_TRUE(plain[0].public_key_hex.empty());
  EXPECT_EQ(plain[0].word_count, 24);
  // The empty public key is left out of the JSON altogether and not written as an empty string.
  EXPECT_EQ(json::Marshal(plain[0].ToJSON()),
            "{\"chain\":\"kwo\",\"address\":\"" + plain[0].address +
                "\",\"derivation_path\":\"KWO native recovery\",\"word_count\":24}");
  const params::ChainParams p = params::Active("mainnet");
  EXPECT_EQ(plain[0].address, wallet::RingWalletConfigFromMnemonic(&p, ring)->Address);

  // A passphrase changes every foreign address and leaves the ring address alone.
  EXPECT_EQ(Derive("xolun", ring, "another passphrase"), plain);
  const auto a = Derive("all", ring), b = Derive("all", ring, "another passphrase");
  ASSERT_EQ(a.size(), b.size());
  // Holds only because "all" does not include the ring chain, whose address would stay equal under
  // both passphrases.
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NE(a[i].address, b[i].address) << a[i].chain;
  // The passphrase is used as received: blanks around it count.
  EXPECT_NE(Derive("evm", ring, " x")[0].address, Derive("evm", ring, "x")[0].address);

  // Words that are not a ring mnemonic fail with the wallet's own errors.
  EXPECT_EQ(DeriveError("kwo", kAbandonAbout), "wallet mnemonic requires 24 words");
  // The count of 24 is right here, so the check gets as far as the word list.
  EXPECT_EQ(DeriveError("kwo", AbandonArt()), "wallet mnemonic contains unknown word");
}

TEST(MultiChainDerive, ChainNames) {
  struct Case {
    std::string_view name, want;
  };
  // The rows cover case, surrounding blanks and inner separators, and aliases that share one
  // chain. An unknown name is not refused at this stage: "Doge Coin" comes back cleaned as
  // "dogecoin", and an empty name stays empty.
  const Case cases[] = {
      {" Ethereum ", "evm"}, {"BSC", "evm"},           {"Polygon", "evm"},      {"op", "evm"},
      {"ARB", "evm"},        {"base", "evm"},          {"Hyper-EVM", "hyperliquid"}, {"hyper", "hyperliquid"},
      {"TRX", "tron"},       {"TapRoot", "btc"},       {"bit_coin", "btc"},     {"sol", "solana"},
      {"XOLUN", "kwo"},      {"Multi Chain", "all"},   {"multi-chain", "all"},  {"\tALL\n", "all"},
      {"Doge Coin", "dogecoin"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeMultiChainNameR1C2E(c.name), c.want) << c.name;

  EXPECT_EQ(Derive("Multi Chain", kAbandonAbout).size(), 5u);
  EXPECT_EQ(Derive(" Ethereum ", kAbandonAbout), Derive("evm", kAbandonAbout));
  // The error quotes the normalized name and not the caller's spelling.
  EXPECT_EQ(DeriveError("Doge Coin", kAbandonAbout), "unsupported chain \"dogecoin\"");
  // The quote inside the name is escaped in the message, so a\"b appears between the outer quotes.
  EXPECT_EQ(DeriveError("a\"b", kAbandonAbout), "unsupported chain \"a\\\"b\"");
}

TEST(MultiChainDerive, MnemonicWords) {
  std::string shouting = "  ";
  // Adds leading blanks, a tab after each word and, on the next line, capitals; normalization has
  // to undo all three to get the original text back.
  for (std::string_view w : SplitFields(kAbandonAbout)) shouting += std::string(w) + " \t ";
  for (char& c : shouting) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto n = normalizeMnemonicWordsR1C2E(shouting);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->words, kAbandonAbout);
  EXPECT_EQ(n->count, 12);
  EXPECT_EQ(Derive("all", shouting), Derive("all", kAbandonAbout));

  // Any twelve words derive foreign addresses: no word list, no checksum.
  EXPECT_EQ(Derive("evm", "one two three four five six seven eight nine ten eleven twelve").size(), 1u);

  struct Case {
    std::string mnemonic;
    int words;
  };
  // Counts just above each accepted length (13 and 25), one far too short, and blank-only text,
  // which counts as 0 words like the empty string.
  const Case bad[] = {{std::string(kAbandonAbout) + " about", 13}, {"", 0}, {"   ", 0}, {"abandon about", 2},
                      {AbandonArt() + " art", 25}};
  for (const auto& c : bad) {
    const std::string want = "expected a 12-word or 24-word mnemonic, got " + std::to_string(c.words) + " words";
    auto r = normalizeMnemonicWordsR1C2E(c.mnemonic);
    ASSERT_FALSE(r) << c.mnemonic;
    EXPECT_EQ(r.error().message(), want);
    // Callers can test for this error by identity, so wrapping it with the count must keep
    // ErrMnemonicWordCount recognizable.
    EXPECT_TRUE(Is(r.error(), ErrMnemonicWordCount));
    // The word count is checked before the chain name.
    EXPECT_EQ(DeriveError("nochain", c.mnemonic), want);
  }
}

TEST(MultiChainDerive, Paths) {
  struct Case {
    std::string_view path;
    std::vector<uint32_t> want;
    std::string_view err;
  };
  // A trailing apostrophe adds 0x80000000: 44' is 0x2C and becomes 0x8000002C, and 2147483647'
  // becomes 0xFFFFFFFF, the largest index. 2147483648 is refused because it would already occupy
  // the hardened bit. Empty segments are skipped, so "m//2" gives just 2. Only one apostrophe is
  // stripped, so "m/1''" reports the rest, "1'". An empty err marks a row that must parse.
  const Case cases[] = {
      {"m", {}, ""},
      {" m/0 ", {0}, ""},
      {"m/44'/60'/0'/0/0", {0x8000002C, 0x8000003C, 0x80000000, 0, 0}, ""},
      {"m/1/", {1}, ""},
      {"m//2", {2}, ""},
      {"m/2147483647'", {0xFFFFFFFF}, ""},
      {"M/0", {}, "path must start with m"},
      {"", {}, "path must start with m"},
      {"/0", {}, "path must start with m"},
      {"m/0h", {}, "bad path segment \"0h\""},
      {"m/44'/60h", {}, "bad path segment \"60h\""},
      {"m/+1", {}, "bad path segment \"+1\""},
      {"m/ 1", {}, "bad path segment \" 1\""},
      {"m/'", {}, "bad path segment \"\""},
      {"m/1''", {}, "bad path segment \"1'\""},
      {"m/2147483648", {}, "path index too large"},
      {"m/99999999999999999999999", {}, "path index too large"},
  };
  for (const auto& c : cases) {
    auto r = parseBIP32PathR1C2E(c.path);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.err) << c.path;
    }
  }
  const Bytes seed(64, 7);
  // Only the last level lacks its apostrophe, which shows that every level is checked. SLIP-10
  // defines no unhardened children for Ed25519.
  EXPECT_EQ(slip10Ed25519PathR1C2E(seed, "m/44'/501'/0'/0").error().message(), "ed25519 path requires hardened indexes");
  EXPECT_EQ(deriveSecpPathR1C2E(seed, "m/0x").error().message(), "bad path segment \"0x\"");
  // One byte short and, on the next line, one byte long: both sides of the only accepted length.
  EXPECT_EQ(encodeTaprootR1C2E(Bytes(31, 1)).error().message(), "taproot program must be 32 bytes");
  EXPECT_EQ(encodeTaprootR1C2E(Bytes(33, 1)).error().message(), "taproot program must be 32 bytes");
}

}  // namespace
}  // namespace kwo::companion
