// One in-process buildClientTransfer from wallet A to wallet B over the shared chain's 64 records
// and over 2,048 records (the 64, then decoys: A's notes with a fresh KEM ciphertext, which no
// wallet opens), whole and by phase: scan, rebind and filters, build and proof (local chain,
// store, one CreatePrivacyTx), relay fee of the built transaction. Also the quote alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "base/rand.h"
#include "companion/fee_quote.h"
#include "companion/feed_scan.h"
#include "companion/local_chain.h"
#include "companion/quote_routes.h"
#include "companion/read_json.h"
#include "companion/transfer_builder.h"
#include "wallet/recipient.h"
#include "wallet/ringwallet.h"
#include "wallet/txbuilder/notes.h"
#include "wallet/txbuilder/txbuilder.h"

namespace {

namespace companion = kwo::companion;
namespace json = kwo::json;
using companion::clientOutputRecord;
using companion::clientTransferRequest;

constexpr uint64_t kAmount = 1'234'567'890;

// The two lists run in parallel: decoys[i] is made from owned[i]. While ok is false the lists may
// be empty or short, so the benchmarks that use them test it first.
struct Fixture {
  std::vector<clientOutputRecord> owned, decoys;
  std::string mnemonicA, addressA, addressB;
  bool ok = false;
};

// The byte fields stay hex text here; fixture() decodes ecdh_info itself when it makes the decoy.
clientOutputRecord recordOf(const json::Value& j) {
  clientOutputRecord r;
  r.gidx = j.at("gidx").get<uint64_t>();
  r.height = j.at("height").get<uint64_t>();
  r.txid = j.at("txid").get<std::string>();
  r.vout = j.at("vout").get<uint32_t>();
  r.one_time_pub = j.at("one_time_pub").get<std::string>();
  r.commitment = j.at("commitment").get<std::string>();
  r.ecdh_info = j.at("ecdh_info").get<std::string>();
  return r;
}

// Read once, on the first call, and shared by the benchmarks after that. Each of them calls it
// before its timing loop, so loading the capture and the wallets is not measured.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    std::ifstream in(KWO_CHAIN_CAPTURE);
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = companion::decodeFirstJSONValue(ss.str());
    auto a = kwo::wallet::LoadRingWallet(kwo::wallet::RingWalletPath(KWO_WALLET_A_DIR));
    auto b = kwo::wallet::LoadRingWallet(kwo::wallet::RingWalletPath(KWO_WALLET_B_DIR));
    // The fixture is returned with ok still false, so the benchmarks that need it are skipped with
    // an error instead of ending the process.
    if (!doc || !a || !b || !doc->contains("records")) {
      std::fprintf(stderr, "run the companion_feed tests first: they capture %s\n", KWO_CHAIN_CAPTURE);
      return f;
    }
    f.mnemonicA = a->Mnemonic;
    f.addressA = a->Address;
    f.addressB = b->Address;
    for (const json::Value& j : (*doc)["records"]) {
      clientOutputRecord r = recordOf(j);
      auto note = kwo::HexDecode(r.ecdh_info);
      // A record whose note does not decode or parse is dropped without a message; the count at
      // the end catches it, since one dropped record of 64 leaves 63.
      if (!note) continue;
      auto n = kwo::wallet::txbuilder::ParseXolunEncryptedOutputNote(*note);
      if (!n) continue;
      clientOutputRecord other = r;
      // The random ciphertext has the length of the real one and the other parts of the note are
      // kept, so a decoy still parses like an owned record.
      const kwo::Bytes kem = kwo::RandomBytes(n->MLKEMCiphertext.size());
      other.ecdh_info = kwo::HexEncode(kwo::wallet::txbuilder::buildEncryptedOutputNoteMLKEM(
          n->AssetID, n->RawCommitment, kem, n->CiphertextPayload, n->Context));
      f.owned.push_back(std::move(r));
      f.decoys.push_back(std::move(other));
    }
    // Exactly 64 are required because the benchmarks below compare their results with that number.
    f.ok = f.owned.size() == 64 && f.decoys.size() == 64;
    return f;
  }();
  return f;
}

// The owned records come first, then decoys up to the wanted count. For 2,048 the loop adds 1,984,
// using each of the 64 decoys 31 times; a count of 64 or less adds none and still gives all 64
// owned records.
clientTransferRequest request(int records) {
  const Fixture& f = fixture();
  clientTransferRequest r;
  r.network = "mainnet";
  r.mnemonic = f.mnemonicA;
  r.from_address = f.addressA;
  r.to_address = f.addressB;
  r.amount = kAmount;
  r.outputs = f.owned;
  for (int i = int(f.owned.size()); i < records; ++i) {
    clientOutputRecord d = f.decoys[size_t(i) % f.decoys.size()];
    // A repeated decoy would otherwise carry the index of the record it was copied from; this one
    // gets its position in the list, so i = 64 and i = 128, both decoy 0, stay distinct.
    d.gidx = uint64_t(i);
    r.outputs.push_back(std::move(d));
  }
  r.total_outs = r.outputs.size();
  r.tip_height = 64;
  return r;
}

// The request is made outside the loop, so copying up to 2,048 records is not part of the time.
void BM_BuildWhole(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no chain capture");
  const clientTransferRequest r = request(int(state.range(0)));
  for (auto _ : state) {
    auto b = companion::buildClientTransfer(r);
    if (!b) return state.SkipWithError(b.error().message().c_str());
    benchmark::DoNotOptimize(b);
  }
}

void BM_BuildScan(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no chain capture");
  const clientTransferRequest r = request(int(state.range(0)));
  for (auto _ : state) {
    // The expected count is 64 for both sizes: more would mean that a decoy was opened, fewer that
    // an owned note was missed.
    auto s = companion::scanClientOutputs(r);
    if (!s || s->owned.size() != 64) return state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(s);
  }
}

void BM_BuildRebindFilters(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no chain capture");
  const clientTransferRequest r = request(int(state.range(0)));
  // The scan is done once up front and its result is only read below, so each iteration starts
  // from the same owned outputs.
  auto s = companion::scanClientOutputs(r);
  if (!s) return state.SkipWithError("scan failed");
  for (auto _ : state) {
    const int canonical = companion::clientCanonicalRingOutputCount(r.outputs);
    auto rebound = companion::clientRebindSpendTimeWireCommitmentsR1N(s->owned, r.outputs);
    // Works on the rebound outputs, so it has to follow the rebind; all 64 must pass.
    auto spendable = companion::clientProofSpendableOutputs(rebound.outputs);
    if (spendable.size() != 64) return state.SkipWithError("filters failed");
    benchmark::DoNotOptimize(canonical);
    benchmark::DoNotOptimize(spendable);
  }
}

// The builder's own set-up and one proof, over the already filtered outputs.
void BM_BuildProof(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no chain capture");
  const clientTransferRequest r = request(int(state.range(0)));
  auto s = companion::scanClientOutputs(r);
  if (!s) return state.SkipWithError("scan failed");
  const auto spendable = companion::clientProofSpendableOutputs(
      companion::clientRebindSpendTimeWireCommitmentsR1N(s->owned, r.outputs).outputs);
  const kwo::Bytes key = companion::clientSigningKeyFromHex(s->wallet.KWOPriv).value();
  // The payee's recipient is made once, outside the timing, and copied into every request.
  const auto recipient = kwo::wallet::BuildRecipientForRingAddressWithMemo(r.to_address, r.amount, 0, "").value();
  for (auto _ : state) {
    // Store, chain and builder are new in each iteration, so nothing carries over from one build
    // to the next, and their set-up counts in the time. The builder holds plain pointers to the
    // other two, which are declared first and so outlive it.
    companion::clientEphemeralWalletStore store;
    for (const auto& o : spendable) store.Insert(o);
    // The chain gets all records, decoys included, while the store holds only the spendable
    // outputs; with 2,048 records only the chain grows.
    companion::clientLocalChain chain(r.outputs);
    kwo::wallet::txbuilder::TxBuilder builder;
    builder.Store = &store;
    builder.Selector = &chain;
    builder.Resolver = &chain;
    kwo::wallet::txbuilder::SendRequest send;
    send.Recipients = {recipient};
    send.ManualFee = 1'536'533;
    send.KWOPrivateKey = key;
    send.ChangeAddress = s->wallet.Address;
    // Called by the builder, so recipients made through it do count in the time.
    send.RecipientBuilder = [](const std::string& a, uint64_t v, uint32_t i) {
      return kwo::wallet::BuildRecipientForRingAddress(a, v, i);
    };
    send.PreferXolunV3 = send.DisableXolunNativeFallback = true;
    auto tx = builder.CreatePrivacyTx(&send);
    if (!tx) return state.SkipWithError(tx.error().message().c_str());
    benchmark::DoNotOptimize(tx);
  }
}

void BM_BuildRelayFee(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no chain capture");
  // Built once from the 64 owned records, then taken through hex, bytes and the parser, so the fee
  // is computed on a transaction as read from its serialized form.
  auto b = companion::buildClientTransfer(request(64));
  if (!b) return state.SkipWithError(b.error().message().c_str());
  const kwo::Bytes raw = kwo::HexDecode(b->RawTxHex).value();
  auto parsed = kwo::wire::ParseXolunNativeTxV1(raw);
  if (!parsed) return state.SkipWithError("parse failed");
  for (auto _ : state) {
    auto fee = companion::clientRequiredRelayFeeForTx(&parsed->Tx);
    if (!fee.status) return state.SkipWithError("relay fee failed");
    benchmark::DoNotOptimize(fee);
  }
}

// The quote answer over 64 proof-spendable outputs (scan excluded).
void BM_QuoteAnswer(benchmark::State& state) {
  // Made by hand, so this benchmark needs no capture. Each output of 5,000,000,000 exceeds kAmount
  // on its own, and the total is 320,000,000,000.
  companion::clientBalanceSplit split;
  for (uint64_t i = 0; i < 64; ++i) {
    kwo::wallet::store::OwnedOutput o;
    o.GIDX = i;
    o.Amount = 5'000'000'000;
    split.spendable.push_back(o);
    split.totalDecrypted += o.Amount;
  }
  clientTransferRequest r;
  r.amount = kAmount;
  r.total_outs = 64;
  // Out of order and with 5 twice, so the three entries name only two distinct outputs.
  r.excluded_gidxs = {5, 3, 5};
  for (auto _ : state) {
    auto a = companion::quoteTransferAnswer(r, split, 64, false);
    benchmark::DoNotOptimize(a);
  }
}

void BM_QuoteFee(benchmark::State& state) {
  // A list of one default-made output, not an output of value 1.
  const std::vector<kwo::wallet::store::OwnedOutput> one(1);
  for (auto _ : state) {
    auto q = companion::clientSingleInputFeeQuote(one, kAmount, 0, "memo");
    benchmark::DoNotOptimize(q);
  }
}

// 64 means the owned records alone and 2,048 adds 1,984 decoys, so the gap between the two runs is
// the cost of records that are not the wallet's.
BENCHMARK(BM_BuildWhole)->Arg(64)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildScan)->Arg(64)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildRebindFilters)->Arg(64)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildProof)->Arg(64)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildRelayFee)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuoteAnswer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuoteFee)->Unit(benchmark::kMicrosecond);

}  // namespace
