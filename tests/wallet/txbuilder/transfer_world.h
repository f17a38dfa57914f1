// A small chain for transfer tests: 80 coinbase-minted privacy outputs, one of them (global index
// 37) the wallet's, found by scanning and kept in an in-memory wallet store, with a decoy selector
// over the whole chain and a builder wired to all three.
#pragma once

#include <memory>

#include "stealth/stealth.h"
#include "txfixture.h"
#include "wallet/decoy/decoy.h"
#include "wallet/scan/scan.h"
#include "wallet/txbuilder/coinbase_mint.h"
#include "wallet/txbuilder/txbuilder.h"

namespace kwo::txtest {

using wallet::txbuilder::Recipient;
using wallet::txbuilder::SendRequest;
using wallet::txbuilder::TxBuilder;

inline constexpr uint64_t kWalletGIDX = 37;
inline constexpr uint64_t kChainOutputs = 80;

inline stealth::MLKEMKeyPair SeedKeys(uint8_t seedByte) {
  return stealth::MLKEM768KeypairFromSeed(Bytes(64, seedByte)).value();
}

// The one output of a coinbase mint to pk.
inline TxOutXolunNative MintOutput(ByteSpan pk, uint64_t amount, uint64_t index) {
  const Bytes art = wallet::txbuilder::BuildCoinbaseMintArtifactV3(
                        {.Amount = amount, .MLKEMPub = Bytes(pk.begin(), pk.end()), .OutputIndex = index})
                        .value();
  return wire::ParseXolunArtifactSummary(art).value().Outputs.at(0);
}

struct World {
  MemChain chain;
  MemStore store;
  std::unique_ptr<wallet::decoy::StaticSelector> selector;
  TxBuilder builder;
  stealth::MLKEMKeyPair mine = SeedKeys(0x31), recipient = SeedKeys(0x32), other = SeedKeys(0x33);

  explicit World(uint64_t walletAmount = 1'000'000) {
    std::vector<wallet::decoy::DecoyRef> pool;
    for (uint64_t g = 0; g < kChainOutputs; ++g) {
      const bool ours = g == kWalletGIDX;
      chain.Add(MintOutput(ours ? mine.public_key : other.public_key, ours ? walletAmount : 5000 + g, 0));
      pool.push_back({.GIDX = g, .TxID = TxID(g), .Height = 0});
    }
    wallet::scan::Scanner scanner;
    scanner.MLKEMPriv = mine.secret_key;
    auto found = scanner.ScanXolunNativeOutputWithContext(chain.outs[kWalletGIDX], TxID(kWalletGIDX), kWalletGIDX, 0);
    store.Add(found.value().at(0));
    selector = std::make_unique<wallet::decoy::StaticSelector>(std::move(pool));
    builder.Store = &store;
    builder.Selector = selector.get();
    builder.Resolver = &chain;
  }

  static Hash32 TxID(uint64_t g) {
    Hash32 h{};
    h[0] = uint8_t(g);
    h[1] = 0xcb;
    return h;
  }

  // Pays `amount` to the recipient; change (or padding) goes back to the wallet's own key.
  SendRequest Request(uint64_t amount, uint64_t fee) {
    SendRequest r;
    Recipient to;
    to.Amount = amount;
    to.MLKEMPublicKey = recipient.public_key;
    r.Recipients.push_back(to);
    r.ManualFee = fee;
    r.ChangeAddress = "change";
    r.RecipientBuilder = [pk = mine.public_key](const std::string&, uint64_t a, uint32_t) -> Result<Recipient> {
      Recipient c;
      c.Amount = a;
      c.MLKEMPublicKey = pk;
      return c;
    };
    return r;
  }
};

}  // namespace kwo::txtest
