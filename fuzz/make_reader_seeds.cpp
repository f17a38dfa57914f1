// Writes the seeds of the lattice library's targets and of the node's readers that need a proof
// world: a coinbase mint and a transfer proved by the real library (tests/support), the requests,
// artifacts and transactions around them, and the records the node stores for them. Proofs and
// note encryption draw fresh randomness, so a new run writes other (equally valid) seeds; the
// committed ones stay until a format changes.
//
//   fuzz_make_reader_seeds <corpus dir>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "chain/block_index.h"
#include "crypto/dilithium/dilithium.h"
#include "chainstate/outset.h"
#include "chainstate/undo.h"
#include "internal/artifact.h"
#include "internal/codec.h"
#include "internal/note.h"
#include "mlkem/mlkem.h"
#include "store/filekv.h"
#include "support/lattice_proof_fixture.h"
#include "utxo/utxo.h"
#include "wire/tlv.h"
#include "wire/varint.h"
#include "wire/xolun/native_tx.h"
#include "xolun_lattice.h"
#include "xolunconsensus/verifier.h"

using namespace kwo;
namespace fs = std::filesystem;
namespace lt = kwo::lattice_test;

namespace {

fs::path g_root;

void Write(const std::string& target, const std::string& name, ByteSpan b) {
  fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Hash32 H(uint8_t start) {
  Hash32 h;
  for (size_t i = 0; i < 32; ++i) h[i] = uint8_t(start + i);
  return h;
}

// The node's verify request for an artifact: {1: 1, 2: network, 3: set, 4: {1: crs}, 10: artifact,
// 20: epoch, 21: verifier context}.
Bytes VerifyRequest(const Bytes& artifact) {
  auto a = lattice::ParseTransferArtifact(artifact);
  auto h = lattice::ParseHeader(a->header);
  Bytes r;
  lattice::PutVarintField(r, 1, 1);
  lattice::PutVarintField(r, 2, h->network_id);
  lattice::PutVarintField(r, 3, h->parameter_set);
  lattice::PutBytesField(r, 4, lattice::FieldOneValue(h->crs_id));
  lattice::PutBytesField(r, 10, artifact);
  lattice::PutVarintField(r, 20, h->epoch);
  lattice::PutBytesField(r, 21, lattice::VerifierContext(lattice::PublicInputHash(*a)));
  return r;
}

Bytes TLV(uint16_t type, ByteSpan value) {
  Bytes out;
  PutU16LE(out, type);
  wire::AppendVarBytes(out, value);
  return out;
}

// Witness-extension records around one Dilithium2 key: a type-258 record signing another message
// than the spend's (so the spend check reaches the signature and refuses it), a hybrid set with
// that key and an unknown scheme, a ring record; and key || signature || message, which verifies.
void SpendSeeds() {
  namespace dil = crypto::dilithium;
  std::array<uint8_t, dil::kSeedBytes> seed{};
  seed[0] = 0x42;
  std::array<uint8_t, dil::kPublicKeyBytes> pk{};
  std::array<uint8_t, dil::kSecretKeyBytes> sk{};
  dil::KeyPairFromSeed(seed, pk, sk);
  std::array<uint8_t, dil::kSignatureBytes> sig{};
  const Bytes msg = {'n', 'o', 't', ' ', 't', 'h', 'e', ' ', 's', 'p', 'e', 'n', 'd'};
  if (!dil::Sign(sig, msg, sk)) throw std::runtime_error("dilithium sign");
  Bytes record(pk.begin(), pk.end());
  Append(record, sig);
  Write("spend", "dilithium2_record", TLV(wire::TLVTypeDilithium2, record));
  Bytes triple = record;
  Append(triple, msg);
  Write("spend", "dilithium2_triple", triple);

  Bytes hybrid;
  wire::AppendVarInt(hybrid, 2);
  PutU16LE(hybrid, 258);
  hybrid.push_back(1);
  wire::AppendVarBytes(hybrid, pk);
  wire::AppendVarBytes(hybrid, sig);
  PutU16LE(hybrid, 300);
  hybrid.push_back(0);
  wire::AppendVarBytes(hybrid, Bytes(24, 0x11));
  wire::AppendVarBytes(hybrid, Bytes(40, 0x12));
  Bytes ring = {1, 0, 0, 0};
  wire::AppendVarInt(ring, 2);
  Append(ring, H(0x40));
  for (uint8_t m : {0x10, 0x20}) wire::AppendVarBytes(ring, Bytes(33, m));
  wire::AppendVarBytes(ring, Bytes(64, 0x77));
  Bytes ext = TLV(wire::TLVTypeHybridSig, hybrid);
  Append(ext, TLV(wire::TLVTypeRing, ring));
  Write("spend", "hybrid_and_ring", ext);
}

// A version 2 transaction with two membership-proof blobs (one too short to carry a key image) and
// outputs with and without the classic envelope.
void WalletScanSeed() {
  wire::XolunNativeTxV1 tx;
  tx.Version = 2;
  tx.Vin = {{H(1), {1, 2, 3}, H(2)}};
  Bytes envelope = {0x01};
  Append(envelope, H(0x21));
  tx.Vout = {{H(3), H(4), envelope}, {H(5), H(6), {0x02, 0x03}}};
  tx.Fee = 10;
  tx.RangeProof = {1};
  Bytes blob(48, 0x33);
  tx.XolunMembershipProofs = {blob, {2}};
  tx.KWOAuth = wire::KWOAuthData{258, {2}, {3}};
  Write("wallet_scan", "v2_with_key_images", tx.SerializeFull());
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];

  // A mint to the owner and its transfer to the owner in two outputs.
  lt::Spendable s;
  lt::MakeSpendable(s);
  lt::Recipient carol;
  size_t real = 0;
  const auto ring = lt::RingAround(s.chain, s.note, real);
  const auto req = lt::WriteTransferRequest(s.chain, s.note, ring, real, {{&carol, s.note.amount - 500}}, 500);
  const lt::ProofAnswer proof = lt::Prove(req.bytes);
  if (proof.rc != XOLUN_OK || proof.status != XOLUN_STATUS_OK) throw std::runtime_error(proof.message);
  const Bytes& artifact = proof.artifact;
  const lt::Mint mint = lt::MintTo(s.chain, carol, 7000);

  // The library's readers.
  Write("lattice_request", "one_destination", req.bytes);
  Write("lattice_artifact", "transfer", artifact);
  Write("lattice_verify", "transfer", VerifyRequest(artifact));
  auto a = lattice::ParseTransferArtifact(artifact);
  Write("lattice_parts", "commitment", s.chain.Commitment(ring[0]));
  Write("lattice_parts", "header", a->header);
  Write("lattice_parts", "output", a->outputs[0]);
  Write("lattice_parts", "fee_block", a->fee_block);
  Write("lattice_parts", "alignment", a->extra);
  Write("lattice_parts", "ring", a->ring);
  Write("lattice_parts", "native_proof", a->native_proof);
  Write("lattice_setup", "init", xolunconsensus::buildXolunConsensusInitConfigPB());
  Write("lattice_setup", "crs", xolunconsensus::buildXolunConsensusDefaultCrsConfigPB(xolunconsensus::ConsensusCRSID()));

  // A note sealed to the fixed key of the note target (seed bytes 0, 1, 2, ...), and that key.
  uint8_t seed[lattice::mlkem::kSeedBytes], ek[lattice::mlkem::kEncapsKeyBytes], m[32] = {9};
  for (size_t i = 0; i < sizeof seed; ++i) seed[i] = uint8_t(i);
  lattice::mlkem::KeyPairFromSeed(seed, ek);
  const Hash32 ctx = H(0x40);
  const Bytes context(ctx.begin(), ctx.end());
  Bytes kem_ct, payload;
  if (lattice::SealNote(ek, m, AsBytes("a note"), context, kem_ct, payload) != XOLUN_OK) throw std::runtime_error("seal");
  Bytes note = kem_ct;
  note.push_back(uint8_t(context.size()));
  Append(note, context);
  Append(note, payload);
  Write("lattice_note", "sealed", note);
  Write("lattice_note", "encapsulation_key", ByteSpan(ek, sizeof ek));

  // Privacy transactions as the consensus checks and the wallet see them.
  const auto v3 = lt::TxV3(artifact, ring);
  Write("privacy_rules", "v3_transfer", v3.SerializeFull());
  Write("privacy_rules", "v20_transfer", lt::TxV20(artifact, ring).SerializeFull());
  Write("privacy_rules", "v3_mint", mint.tx.SerializeFull());

  SpendSeeds();
  WalletScanSeed();

  // Stored records: an output with its metadata, unspent entries and undo logs, a block index
  // record and a map file.
  const auto& out = s.chain.Output(s.note.gidx);
  Write("stored_records", "output", chainstate::encodeOutput(out));
  chainstate::OutMeta meta;
  meta.Height = 812;
  meta.TxID = H(0x31);
  meta.Vout = 1;
  meta.Spent = true;
  Write("stored_records", "outmeta", chainstate::encodeOutMeta(meta));
  utxo::Entry e{{5000, Bytes{0x00, 0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}}, 77, true};
  Write("stored_records", "utxo_entry", utxo::EncodeEntry(e));
  Write("stored_records", "utxo_undo", utxo::EncodeUndo(utxo::UndoLog{{{H(0x10), 3, e}, {H(0x11), 0, e}}}));
  Write("stored_records", "privacy_undo", chainstate::EncodeUndoV21({900, {900, 901}, {H(0x50)}, {{12, false}}}));
  chain::BlockIndex bi;
  bi.Prev = H(0x60);
  bi.Height = 812;
  bi.Bits = 0x207fffff;
  bi.Time = 1700000000;
  bi.CumWork = chain::WorkToBytes(hash::U256(1625));
  Write("stored_records", "block_index", chain::EncodeBI(bi));
  const Hash32 tip = H(0x70);
  store::KvMap kv{{"b2:bi:abc", chain::EncodeBI(bi)}, {"b2:tip", Bytes(tip.begin(), tip.end())}};
  Bytes map = store::EncodeMapFile(kv);
  Write("store_files", "map_file", map);
  // The target appends the checksum itself when it is absent, so the body alone is a seed too.
  Write("store_files", "map_body", ByteSpan(map).first(map.size() - 32));
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "make_reader_seeds: %s\n", e.what());
  return 1;
}
