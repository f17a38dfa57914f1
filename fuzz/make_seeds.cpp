// Writes the generated part of the seed corpus: one small, valid encoding of each form that a target
// reads, built with the system's own writers (and the artifact test builder), so that fuzzing starts
// from inputs that reach deep into each decoder. Deterministic: running it again rewrites the same files.
//
//   fuzz_make_seeds <corpus dir>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/wire_xolun_fixture.h"
#include "addr/addr.h"
#include "chain/payload.h"
#include "kwopool/pool.h"
#include "p2p/codec.h"
#include "p2p/version.h"
#include "p2p/frame.h"
#include "relay/client.h"
#include "relay/hello.h"
#include "p2p/seed_manifest.h"
#include "base/base64.h"
#include "crypto/signature.h"
#include "params/params.h"
#include "net/conn.h"
#include "wallet/txbuilder/notes.h"
#include "wallet/txbuilder/witness.h"
#include "wire/proto/proto.h"
#include "wire/tlv.h"
#include "wire/tx.h"
#include "wire/xolun/compact_ref.h"
#include "wire/xolun/native_tx.h"

using namespace kwo;
namespace fs = std::filesystem;
namespace fx = kwo::wire::testfx;
namespace tb = kwo::wallet::txbuilder;

namespace {

// Set by main from its argument before the first Write, which resolves each target directory
// against it.
fs::path g_root;

// Stores one seed as <root>/<target>/<name>, making the directory when needed. Truncation matters
// on a second run: a shorter encoding must not keep the tail of the older file.
void Write(const std::string& target, const std::string& name, ByteSpan b) {
  fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
void WriteText(const std::string& target, const std::string& name, std::string_view s) {
  Write(target, name, AsBytes(s));
}

// Byte i is start + 7 * i modulo 256, so Filled(3, 0x45) is 45 4c 53 in hex. As 7 is odd, the
// pattern runs through 256 different bytes before it repeats, which makes shifted or swapped
// fields easy to see.
Bytes Filled(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + 7 * i);
  return b;
}
// Counts up from start and wraps at 256. Different starts give different hashes, so each call site
// picks its own start when its hash must be distinct.
Hash32 H(uint8_t start) {
  Hash32 h;
  for (size_t i = 0; i < 32; ++i) h[i] = uint8_t(start + i);
  return h;
}

// One record: the type as two little-endian bytes, then the value behind its length. Type 258 is
// written as 02 01.
Bytes TLV(uint16_t type, ByteSpan value) {
  Bytes out;
  PutU16LE(out, type);
  wire::AppendVarBytes(out, value);
  return out;
}

// The count written first must equal the number of loop passes, here 2. The pattern starts are the
// scheme cut to one byte: 258 gives 2 for the first field and 3 for the second, 300 gives 44 and
// 45.
Bytes HybridValue() {
  Bytes v;
  wire::AppendVarInt(v, 2);
  for (uint16_t scheme : {uint16_t(258), uint16_t(300)}) {
    PutU16LE(v, scheme);
    v.push_back(scheme == 258 ? 1 : 0);
    wire::AppendVarBytes(v, Filled(24, uint8_t(scheme)));
    wire::AppendVarBytes(v, Filled(40, uint8_t(scheme + 1)));
  }
  return v;
}

// The count 3 must match the members appended in the loop. It stands before the 32-byte hash,
// while the members follow that hash and the 64-byte value closes the record.
Bytes RingValue() {
  Bytes v = {1, 0, 0, 0};
  wire::AppendVarInt(v, 3);
  Append(v, H(0x40));
  for (uint8_t m : {0x10, 0x20, 0x30}) wire::AppendVarBytes(v, Filled(33, m));
  wire::AppendVarBytes(v, Filled(64, 0x77));
  return v;
}

// The two records simply follow each other, with no outer count or length, so a reader finds the
// second only by taking the exact length of the first.
Bytes WitnessExt() {
  Bytes ext = TLV(wire::TLVTypeHybridSig, HybridValue());
  Append(ext, TLV(wire::TLVTypeRing, RingValue()));
  return ext;
}

// The second output has value zero and a 34-byte script: the bytes 6a 20, which in Bitcoin script
// are OP_RETURN and a push of 32 bytes, then the 32-byte hash appended afterwards.
wire::TxV1 Coinbase() {
  wire::TxV1 tx;
  tx.Version = 1;
  wire::TxIn in;
  in.PreviousOutPoint.Index = 0xffffffff;
  in.ScriptSig = {0x01, 0x05, 0x00};
  in.Sequence = 0xffffffff;
  tx.TxIn.push_back(in);
  tx.TxOut.push_back({5000000000, Filled(34, 0x51)});
  tx.TxOut.push_back({0, Bytes{0x6a, 0x20}});
  Append(tx.TxOut.back().ScriptPubKey, H(0x90));
  return tx;
}

// Two inputs spending index 0 of H(0x20) and index 1 of H(0x21). With witness set, the script
// signatures are empty and both inputs carry two witness items, but only the first has an
// extension, so one transaction holds both shapes.
wire::TxV1 Spend(bool witness) {
  wire::TxV1 tx;
  tx.Version = 2;
  for (uint32_t i = 0; i < 2; ++i) {
    wire::TxIn in;
    in.PreviousOutPoint = {H(uint8_t(0x20 + i)), i};
    in.ScriptSig = witness ? Bytes{} : Filled(20, 0x33);
    in.Sequence = 0xfffffffe;
    if (witness) {
      in.Witness = {Filled(16, 0x44), Filled(3, 0x45)};
      if (i == 0) in.WitnessExt = WitnessExt();
    }
    tx.TxIn.push_back(in);
  }
  tx.TxOut.push_back({1234, Filled(22, 0x00)});
  tx.LockTime = 99;
  return tx;
}

// Fills the fields of the version 2 form with tiny patterns. main also parses these bytes back to
// get the same transaction for the sidecar seed, so they must stay readable.
Bytes ArchivedTx() {
  wire::XolunNativeTxV1 v2;
  v2.Version = 2;
  v2.Vin = {{H(1), {1, 2, 3}, H(2)}};
  v2.Vout = {{H(3), H(4), {1, 2}}};
  v2.Fee = 10;
  v2.RangeProof = {1};
  v2.XolunMembershipProofs = {{2}};
  v2.KWOAuth = wire::KWOAuthData{258, {2}, {3}};
  return v2.SerializeFull();
}

// The artifact travels in RangeProof. The fee is passed separately and not taken from the
// artifact, so callers hand in the fee the artifact was built with: 1500 for the transfers, 0 for
// the mint.
wire::XolunNativeTxV1 V3(const Bytes& artifact, uint64_t fee) {
  wire::XolunNativeTxV1 tx;
  tx.Version = wire::kXolunTxVersionV3;
  tx.Fee = fee;
  tx.RangeProof = artifact;
  return tx;
}

// The compact reference of a transfer whose ring i lies at gidx 100000*i + 977*j (see compact_ref.cpp).
Bytes CompactRef(int inputs) {
  // The fee of 1500 given to the builder is repeated for the transaction below; change both
  // together.
  Bytes full = fx::Transfer(inputs, 2, 1500).Build();
  auto st = wire::StripXolunArtifactInputRingsR1C20(full);
  if (!st) {
    std::fprintf(stderr, "strip: %s\n", st.error().what());
    std::exit(1);
  }
  wire::XolunNativeTxV1 tx = V3(full, 1500);
  tx.Version = wire::kXolunTxVersionCompactRef;
  tx.CompactRef = st->Payload;
  for (int i = 0; i < inputs; ++i) {
    // Gives each ring 64 ascending indexes. Ring 0 ends at 977 * 63 = 61551 and ring 1 runs from
    // 100000 to 161551, so the rings do not overlap. The payload must already hold one list per
    // input, since the loop indexes into it.
    for (uint64_t j = 0; j < 64; ++j) tx.CompactRef->RingGidxRefs[size_t(i)].push_back(100000ull * uint64_t(i) + 977 * j);
  }
  return tx.SerializeFull();
}

// Fixed seeds, so the destination binding and the witness envelope written in main describe the
// same witness on each run.
tb::XolunV3Witness Witness() {
  tb::XolunV3Witness w;
  w.SpendSecret = tb::encodeEncodedPolyVec2FromSeed(H(0x11));
  w.SameWitnessSeed = H(0x22);
  w.MaskingSeed = H(0x33);
  return w;
}

}  // namespace

// Writes the seeds target by target. Later blocks reuse values made earlier, such as mint,
// transfer, hdr and the ring address, so blocks cannot be reordered freely. Returns 2 for a wrong
// argument count and 1 when a checked builder fails.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];

  // A gateway hello from a fixed key, with caps and an address, and the bare form without them.
  {
    auto kp = *crypto::Dilithium2KeyGenDeterministic(Bytes(32, 0x47));
    relay::Identity id{relay::nodeIDFromPub(kp.Pub), kp.Pub, kp.Priv};
    Bytes hello = *relay::buildHello(id, 0x4b574f31, 1700000000, relay::DefaultCapsV1, "198.18.0.1:33444", 0);
    Write("gw_hello", "caps_and_addr", hello);
    // The bare hello is a prefix of the full one: the fixed part, the public key and one
    // signature. Both seeds therefore share those bytes exactly.
    hello.resize(relay::kHelloFixed + kp.Pub.size() + crypto::kDilithium2SigBytes);
    Write("gw_hello", "bare", hello);
  }

  // Transparent transactions and blocks.
  Write("tx", "coinbase", Coinbase().Serialize(true));
  Write("tx", "spend", Spend(false).Serialize(true));
  Write("tx", "witness", Spend(true).Serialize(true));
  wire::BlockV1 blk;
  // The hashes in the header are patterns and are not computed from Txns, so this block is an
  // input for decoding, not one that links to its transactions.
  blk.Header = {1, H(0x01), H(0x02), 1700000000, 0x207fffff, 42};
  blk.Txns = {Coinbase(), Spend(true)};
  Write("block", "two_txs", blk.Serialize());

  // Witness-extension records.
  Write("tlv", "hybrid_and_ring", WitnessExt());
  // The value is a 64-byte pattern and not a real key and signature; it exercises the record
  // framing.
  Write("tlv", "dilithium", TLV(wire::TLVTypeDilithium2, Filled(64, 0x58)));

  // Privacy transactions of each version, and their artifacts.
  Bytes mint = fx::Mint().Build();
  // Both artifacts are used again below, in the peer payloads, the verify responses and the ring
  // payloads.
  Bytes transfer = fx::Transfer(1, 2, 1500).Build();
  Write("xolun_tx", "v2_archived", ArchivedTx());
  Write("xolun_tx", "v3_mint", V3(mint, 0).SerializeFull());
  Write("xolun_tx", "v3_transfer", V3(transfer, 1500).SerializeFull());
  Write("xolun_tx", "v20_compact_ref", CompactRef(1));
  Write("artifact", "mint", mint);
  Write("artifact", "transfer", transfer);
  Write("compact_ref", "one_input", CompactRef(1));
  Write("compact_ref", "two_inputs", CompactRef(2));

  // Peer frames (a stream of several, a refused checksum, a header over its command's cap) and one
  // payload of each structured message, behind the byte that picks its decoder. Writes to a
  // BufferConn cannot fail, so their results are dropped.
  {
    // The connection has nothing to read and only collects what is written. Three frames in one
    // buffer make the reader find where each one ends before it can take the next.
    net::BufferConn stream(Bytes{});
    (void)p2p::WriteFrame(stream, 0xd9b4bef9, "verack", {});
    (void)p2p::WriteFrame(stream, 0xd9b4bef9, "inv", p2p::EncodeInv({{p2p::kInvBlock, H(0x01)}, {p2p::kInvTx, H(0x02)}}));
    (void)p2p::WriteFrame(stream, 0xd9b4bef9, "getheaders", p2p::EncodeGetHeaders({H(0x03)}, H(0x04)));
    Write("p2p_frame", "three_frames", stream.Written());
    net::BufferConn bad(Bytes{});
    (void)p2p::WriteFrame(bad, 0xd9b4bef9, "tx", Filled(40, 0x05));
    Bytes badSum = bad.Written();
    // Offset 20 lies in the frame's checksum. XOR with ff flips all bits of that byte, so it is
    // sure to differ, while the payload stays as written.
    badSum[20] ^= 0xff;
    Write("p2p_frame", "bad_checksum", badSum);
    net::BufferConn over(Bytes{});
    (void)p2p::WriteFrame(over, 0xd9b4bef9, "version", Filled(65, 0x06));  // one byte over its cap
    Write("p2p_frame", "over_cap", over.Written());
  }
  // Puts the selector byte in front of a payload. The numbers 0 to 9 used below must agree with
  // the order in which the p2p_payload target picks decoders, or a seed would reach the wrong one.
  auto picked = [](uint8_t which, ByteSpan b) {
    Bytes out{which};
    Append(out, b);
    return out;
  };
  wire::XolunNativeTxV1 archived = wire::ParseXolunNativeTxV1(ArchivedTx())->Tx;
  p2p::Header80 hdr{};
  // The bytes 0, 1, 2 and so on serve as the header here and in all the compact-block seeds below.
  for (size_t i = 0; i < hdr.size(); ++i) hdr[i] = uint8_t(i);
  Write("p2p_payload", "inv", picked(0, p2p::EncodeInv({{p2p::kInvCmpctBlock, H(0x06)}})));
  Write("p2p_payload", "headers", picked(1, p2p::EncodeHeaders({Filled(80, 0x07), Filled(80, 0x08)})));
  Write("p2p_payload", "getheaders", picked(2, p2p::EncodeGetHeaders({H(0x09), H(0x0a)}, H(0x0b))));
  Write("p2p_payload", "cmpctblock", picked(3, p2p::EncodeCmpctBlock(hdr, {H(0x0c), H(0x0d)})));
  Write("p2p_payload", "getblocktxn", picked(4, p2p::EncodeGetBlockTxn(H(0x0e), {H(0x0f)})));
  Write("p2p_payload", "blocktxn", picked(5, p2p::EncodeBlockTxn(H(0x10), {Spend(true).Serialize(true)})));
  // One address of 4 bytes and one of 16, so both lengths are present in a single message.
  Write("p2p_payload", "addr", picked(6, p2p::EncodeAddr({{Bytes{127, 0, 0, 1}, 8333}, {Filled(16, 0x20), 1}})));
  Write("p2p_payload", "txxolunnativ", picked(7, V3(transfer, 1500).SerializeFull()));
  Write("p2p_payload", "sidecar", picked(8, p2p::EncodeXolunNativeBlockSidecar(H(0x11), {V3(mint, 0), archived})));
  Write("p2p_payload", "version", picked(9, p2p::EncodeVersionV3(3, 18444, 0x01020304, H(0x12))));

  // Compact-block reconstruction: flags, the cmpctblock's length, the cmpctblock, the blocktxn.
  {
    auto reconstruct = [](uint8_t flags, ByteSpan compact, ByteSpan answer) {
      // The length takes two bytes, low byte first: 600 would be written as 58 02. It tells where
      // the cmpctblock ends and the blocktxn begins, so a cmpctblock must stay below 65536 bytes.
      Bytes out{flags, uint8_t(compact.size()), uint8_t(compact.size() >> 8)};
      Append(out, compact);
      Append(out, answer);
      return out;
    };
    const wire::TxV1 a = Spend(true), b = Spend(false);
    const Bytes both = p2p::EncodeBlockTxn(H(0x13), {a.Serialize(true), b.Serialize(true)});
    Write("cmpct_reconstruct", "answered", reconstruct(3, p2p::EncodeCmpctBlock(hdr, {}), both));
    // The shift binds before the or, so the flags byte is 7. Only bit 2 differs from the seed
    // above; the cmpctblock and the answer are the same.
    Write("cmpct_reconstruct", "one_pooled", reconstruct(3 | 1 << 2, p2p::EncodeCmpctBlock(hdr, {}), both));
    // The block lists one id three times while the answer carries that transaction once.
    Write("cmpct_reconstruct", "repeated_id", reconstruct(1, p2p::EncodeCmpctBlock(hdr, {a.TxID(), a.TxID(), a.TxID()}),
                                                          p2p::EncodeBlockTxn(H(0x13), {a.Serialize(true)})));
    // The block lists a and an id that belongs to neither transaction, yet the answer brings a and
    // b, so b arrives without having been listed.
    Write("cmpct_reconstruct", "unasked", reconstruct(1, p2p::EncodeCmpctBlock(hdr, {a.TxID(), H(0x14)}), both));
  }

  // A seed manifest signed by the key the seed_manifest target trusts, and its payload form.
  {
    p2p::SignedSeedManifest m;
    m.Network = "mainnet";
    m.Version = 1;
    m.Sequence = 3;
    m.GeneratedAt = "2027-01-15T07:00:00Z";
    m.ExpiresAt = "2027-02-15T07:00:00Z";
    m.Seeds = {"seed.example.org:33444", "198.18.0.7", "2001:db8::1"};
    m.SignatureScheme = "dilithium2";
    // The key comes from 32 bytes of 5a. The seed_manifest target has to trust the same key, so a
    // change here must be made there too.
    auto kp = crypto::Dilithium2KeyGenDeterministic(Bytes(32, 0x5a));
    // The signature covers the digest of this payload, so every signed field has to be set before
    // this line. Only Signature is filled in afterwards.
    auto payload = p2p::canonicalSeedManifestPayload(m);
    auto sig = crypto::Dilithium2Sign(kp->Priv, p2p::seedManifestDigest(*payload));
    m.Signature = Base64Encode(*sig);
    WriteText("seed_manifest", "signed", p2p::EncodeSeedManifestIndent(m));
    WriteText("seed_manifest", "payload", *payload);
  }

  // Verify responses and the artifact's small messages.
  Bytes ok, refused;
  // Field 1 is the status and field 3 the verdict. The valid answer leaves out field 2, the
  // message, so the seeds cover its absence as well as its presence.
  wire::protoAppendVarintField(ok, 1, 0);
  wire::protoAppendVarintField(ok, 3, 1);
  wire::protoAppendVarintField(refused, 1, 7);
  wire::protoAppendBytesField(refused, 2, AsBytes("ring member not found"));
  wire::protoAppendVarintField(refused, 3, 0);
  Write("verify_response", "valid", ok);
  Write("verify_response", "refused", refused);
  // Takes the small messages as raw slices of the transfer built above, so they are the same bytes
  // that a full artifact contains.
  auto ts = wire::ParseXolunArtifactSummary(transfer);
  if (!ts) {
    std::fprintf(stderr, "transfer: %s\n", ts.error().what());
    return 1;
  }
  Write("verify_response", "size_profile", ts->SizeProfileRaw);
  Write("verify_response", "proof_header", ts->HeaderRaw);
  Write("verify_response", "fee_block", ts->FeeBlockRaw);
  Write("verify_response", "output", ts->OutputsRaw[0]);
  Bytes proofAnswer;
  wire::protoAppendVarintField(proofAnswer, 1, 0);
  wire::protoAppendBytesField(proofAnswer, 10, mint);
  Write("verify_response", "proof_answer", proofAnswer);

  // Ring payloads: a mint alone, a mint and a compact reference; a coinbase script with a commitment.
  auto compact = wire::ParseXolunNativeTxV1(CompactRef(1));
  chain::RingPayload payload{V3(mint, 0)};
  Write("ring_payload", "mint", chain::EncodeRingBlockPayload(payload));
  // The payload grows in place: the mint has already been written alone, and the commitment in the
  // coinbase script below is computed afterwards and so covers both transactions.
  payload.push_back(compact->Tx);
  Write("ring_payload", "mint_and_transfer", chain::EncodeRingBlockPayload(payload));
  WriteText("ring_payload", "coinbase_script", "coinbase:7:1700000000000000000:kwo:ringpayload:" +
                                                   chain::ringPayloadCommitmentHex(payload));

  // Notes: encrypted output note, note plaintext with its binding, bare witness envelope.
  Bytes raw = fx::Commitment(77);
  // 1184 and 1088 bytes are the ML-KEM-768 sizes of an encapsulation key and a ciphertext. The
  // binding is built once here and embedded in the note payload below.
  Bytes binding = tb::BuildXolunV3DestinationBinding(Filled(1184, 0x61), Witness(), AsBytes("memo"));
  Write("notes", "encrypted_note",
        tb::buildEncryptedOutputNoteMLKEM(H(0x70), raw, Filled(1088, 0x71), Filled(96, 0x72), Filled(32, 0x73)));
  Write("notes", "note_payload", tb::buildCanonicalNotePayload(H(0x70), 5000000000, Filled(64, 0x74), binding));
  Write("notes", "witness_envelope", tb::EncodeXolunV3WitnessEnvelope(Witness()));

  // Addresses.
  params::ChainParams p = params::Active("mainnet");
  auto ring = addr::EncodeRingAddress(&p, addr::RingAddress{Filled(1184, 0x05)});
  if (!ring) {
    std::fprintf(stderr, "ring address: %s\n", ring.error().what());
    return 1;
  }
  WriteText("address", "ring", *ring);
  // The witness version is already a 5-bit value and goes in front unconverted. Only the program
  // is regrouped: 20 bytes are 160 bits, which make exactly 32 groups of 5 with no padding.
  Bytes prog = {0};
  Append(prog, *addr::ConvertBits(Filled(20, 0x13), 8, 5, true));
  WriteText("address", "witness_v0", *addr::EncodeBech32(p.Bech32HRP, prog));
  Bytes b58 = {p.P2PKHVersion};
  Append(b58, Filled(20, 0x14));
  // Computed over the version byte and the 20 bytes, so it must be taken before it is appended to
  // the same buffer.
  auto sum = addr::checksum(b58);
  Append(b58, sum);
  WriteText("address", "base58check", addr::EncodeBase58(b58));
  WriteText("address", "short_bech32", *addr::EncodeBech32("kwo", Bytes{1, 2, 3, 4}));

  // Pool accounting files: fresh, full share history, and a mode the pool refuses. Fixed clock and
  // tokens keep the files identical from run to run.
  {
    const ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
    auto pool = kwopool::DefaultConfig(*ring, clock);
    auto worker_addr = addr::EncodeRingAddress(&p, addr::RingAddress{Filled(1184, 0x06)});
    if (!pool || !worker_addr) return 1;
    auto worker = pool->RegisterWorker("rig-1", *worker_addr, 1, clock);
    if (!worker) return 1;
    pool->AdminToken = std::string(32, 'a');
    // Gives each worker its own letter: 32 times b for the first, 32 times c for the second. This
    // runs before the copies below, so they inherit the fixed tokens.
    for (size_t i = 0; i < pool->Workers.size(); ++i) pool->Workers[i].Token = std::string(32, char('b' + i));
    WriteText("pool_config", "fresh", kwopool::EncodeConfig(*pool));
    // A copy takes the shares, so *pool stays without them and the bad_mode seed below differs
    // from the fresh one only in its mode.
    kwopool::Config full = *pool;
    for (int i = 0; i < 4096; ++i) {
      // Index 1 is the registered worker, behind the one already in the default pool. The token is
      // read from the entry itself, where the loop above put the fixed one. Nonces n0 to n4095 are
      // all different, and one refused share ends the run.
      auto share = full.SubmitShare({worker->ID, full.Workers[1].Token, "n" + std::to_string(i), 1}, uint64_t(i), clock);
      if (!share) return 1;
    }
    WriteText("pool_config", "shares_4096", kwopool::EncodeConfig(full));
    kwopool::Config bad = *pool;
    bad.AccountingMode = "fast";
    WriteText("pool_config", "bad_mode", kwopool::EncodeConfig(bad));
  }

  // Protobuf fields of every wire type and the coinbase mint metadata.
  Bytes fields;
  wire::protoAppendVarintField(fields, 1, 300);
  // The fixed-width types carry no length, so the key is followed directly by 8 raw bytes here and
  // by 4 for field 4. The varint 300 before it takes two bytes, ac 02.
  wire::protoAppendKey(fields, 2, wire::kProtoFixed64);
  Append(fields, Filled(8, 0x01));
  wire::protoAppendBytesField(fields, 3, AsBytes("abc"));
  wire::protoAppendKey(fields, 4, wire::kProtoFixed32);
  Append(fields, Filled(4, 0x02));
  Write("proto", "wire_types", fields);
  Bytes meta;
  wire::protoAppendBytesField(meta, 1, AsBytes("KWO_XOLUN_COINBASE_MINT_V3"));
  wire::protoAppendVarintField(meta, 2, 5000000000);
  wire::protoAppendBytesField(meta, 3, wire::protoBytesValue(H(0x55)));
  Write("proto", "mint_metadata", meta);
  return 0;
}
