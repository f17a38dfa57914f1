// Shared pieces of the proof-request, coinbase and transfer tests: an in-memory wallet store and
// privacy output set, and a library table in which a test replaces single functions (commitment
// derivation by a deterministic stand-in, proof generation and the set-up calls by scripted ones).
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "crypto/backend/xolunffi/xolunffi.h"
#include "support/xolunconsensus_fixture.h"
#include "hash/hash.h"
#include "wallet/store/store.h"
#include "wallet/txbuilder/notes.h"
#include "wire/proto/proto.h"
#include "wire/xolun/compact_ref.h"
#include "xolunconsensus/xolunconsensus.h"

namespace kwo::txtest {

namespace ffi = crypto::backend::xolunffi;
using wallet::store::OwnedOutput;
using wire::TxOutXolunNative;

inline Hash32 H(uint8_t v) {
  Hash32 h;
  h.fill(v);
  return h;
}

inline Bytes Hex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Wallet store over a map; frozen marks kept on the rows. With can_clear false it keeps the
// interface's own answer to ClearFrozenByGIDX, as a store without that ability does.
class MemStore : public wallet::store::WalletStore {
 public:
  std::map<uint64_t, OwnedOutput> rows;
  int clears = 0;
  bool can_clear = true;

  void Add(const OwnedOutput& o) { rows[o.GIDX] = o; }
  std::vector<uint64_t> FrozenGIDX() {
    std::vector<uint64_t> g;
    const auto rows = ListFrozen().value();
    for (auto& o : rows) g.push_back(o.GIDX);
    return g;
  }
  std::vector<uint64_t> SpendableGIDX() {
    std::vector<uint64_t> g;
    const auto rows = ListSpendable().value();
    for (auto& o : rows) g.push_back(o.GIDX);
    return g;
  }

  Result<OwnedOutput> GetByGIDX(uint64_t gidx) override {
    auto it = rows.find(gidx);
    if (it == rows.end()) return Fail(Error("not found"));
    return it->second;
  }
  Result<std::vector<OwnedOutput>> ListFrozen() override { return list(true); }
  Result<std::vector<OwnedOutput>> ListSpendable() override { return list(false); }
  Status MarkFrozen(uint64_t gidx) override {
    rows[gidx].IsFrozen = true;
    return Ok();
  }
  Status ClearFrozenByGIDX(uint64_t gidx) override {
    if (!can_clear) return WalletStore::ClearFrozenByGIDX(gidx);
    ++clears;
    rows[gidx].IsFrozen = false;
    return Ok();
  }

 private:
  std::vector<OwnedOutput> list(bool frozen) {
    std::vector<OwnedOutput> r;
    for (auto& [g, o] : rows) {
      if (!o.IsSpent && o.IsFrozen == frozen) r.push_back(o);
    }
    return r;
  }
};

// The privacy output set: global index = position. Answers both look-ups the rules use.
class MemChain : public wire::XolunOutputByGidxResolver, public xolunconsensus::CommitmentResolver {
 public:
  std::vector<TxOutXolunNative> outs;
  int lookups = 0;

  uint64_t Add(const TxOutXolunNative& o) {
    outs.push_back(o);
    return outs.size() - 1;
  }
  Result<std::optional<TxOutXolunNative>> GetOutputByGidx(uint64_t gidx) override {
    ++lookups;
    if (gidx >= outs.size()) return std::optional<TxOutXolunNative>();
    return std::optional<TxOutXolunNative>(outs[gidx]);
  }
  Result<bool> HasOutputCommitmentHash(const Hash32& h) override {
    for (const auto& o : outs) {
      if (o.Commitment == h) return true;
    }
    return false;
  }
};

// A stored output whose note carries raw commitment `raw` (no real ciphertext: only the look-up
// of its commitment reads it).
inline TxOutXolunNative PlainOutput(const Bytes& raw) {
  TxOutXolunNative o;
  o.Commitment = wire::HashXolunCommitment(raw);
  o.ECDHInfo = wallet::txbuilder::buildEncryptedOutputNoteMLKEM(H(0x11), raw, Bytes(1088, 0x22), Bytes(40, 0x33),
                                                                Bytes(32, 0x44));
  return o;
}

inline void FillBuffer(XolunByteBuffer* out, ByteSpan b) {
  *out = {};
  if (b.empty()) return;
  auto* p = static_cast<uint8_t*>(std::malloc(b.size()));  // released by the linked free function
  std::memcpy(p, b.data(), b.size());
  *out = XolunByteBuffer{p, b.size()};
}

// What the scripted functions answer and what they saw.
struct LibScript {
  uint32_t derive_rc = 0;
  uint32_t proof_rc = 0;
  Bytes proof_answer;
  Bytes last_request;
  uint32_t global_init_rc = 0, init_rc = 0, load_crs_rc = 0, runtime_rc = 0;
  Bytes init_answer, load_crs_answer;
  uint32_t v19_status = 0;
  std::vector<std::string> calls;
  Bytes last_init, last_crs;
  uint32_t last_mode = 0;
};
inline LibScript g_lib;

// A deterministic commitment of the witness: the 911-byte container of a seed taken from
// SHA-256(seed || spend secret).
inline Bytes DeriveStandIn(ByteSpan seed, ByteSpan secret) {
  Bytes pre(seed.begin(), seed.end());
  Append(pre, secret);
  const Hash32 d = hash::Sha256(pre);
  return testfx::Commitment(GetU32LE(d.data()) & 0x7fffffff);
}

inline uint32_t FakeDerive(const uint8_t* seed, uint64_t seedLen, const uint8_t* secret, uint64_t secretLen,
                           XolunByteBuffer* out) {
  *out = {};
  if (g_lib.derive_rc != 0) return g_lib.derive_rc;
  FillBuffer(out, DeriveStandIn(ByteSpan(seed, seedLen), ByteSpan(secret, secretLen)));
  return 0;
}
// The opening check that goes with the stand-in derivation: a witness opens exactly the
// commitment it derives (the stand-in binds no amount).
inline uint32_t FakeCheckOpening(const uint8_t* commitment, uint64_t commitmentLen, const uint8_t* seed,
                                 uint64_t seedLen, const uint8_t* secret, uint64_t secretLen, const uint8_t*,
                                 uint64_t, const uint8_t*, uint64_t, uint64_t) {
  const Bytes derived = DeriveStandIn(ByteSpan(seed, seedLen), ByteSpan(secret, secretLen));
  return Bytes(commitment, commitment + commitmentLen) == derived ? 0u : XOLUN_ERR_NOT_OPENED;
}
inline uint32_t FakeProofGen(const uint8_t* req, uint64_t len, XolunByteBuffer* out) {
  g_lib.calls.push_back("transfer_proof_gen");
  g_lib.last_request.assign(req, req + len);
  FillBuffer(out, g_lib.proof_answer);
  return g_lib.proof_rc;
}
inline uint32_t FakeGlobalInit() {
  g_lib.calls.push_back("global_init");
  return g_lib.global_init_rc;
}
inline uint32_t FakeInit(const uint8_t* cfg, uint64_t len, XolunByteBuffer* out) {
  g_lib.calls.push_back("init");
  g_lib.last_init.assign(cfg, cfg + len);
  FillBuffer(out, g_lib.init_answer);
  return g_lib.init_rc;
}
inline uint32_t FakeLoadCRS(const uint8_t* cfg, uint64_t len, XolunByteBuffer* out) {
  g_lib.calls.push_back("load_crs");
  g_lib.last_crs.assign(cfg, cfg + len);
  FillBuffer(out, g_lib.load_crs_answer);
  return g_lib.load_crs_rc;
}
inline uint32_t FakeSetRuntimeMode(uint32_t mode) {
  g_lib.calls.push_back("set_runtime_mode");
  g_lib.last_mode = mode;
  return g_lib.runtime_rc;
}
inline uint32_t FakeV19Status() {
  g_lib.calls.push_back("v19_status");
  return g_lib.v19_status;
}

// {1: status, 2: message, 10: artifact}, each only when given.
inline Bytes ProofAnswer(std::optional<uint64_t> status, std::string_view message, ByteSpan artifact) {
  Bytes out;
  if (status) wire::protoAppendVarintField(out, 1, *status);
  if (!message.empty()) wire::protoAppendBytesField(out, 2, AsBytes(message));
  if (!artifact.empty()) wire::protoAppendBytesField(out, 10, artifact);
  return out;
}

// Installs itself on construction and restores the linked library on destruction. Derivation (and
// the opening check that goes with it) is the stand-in above unless switched off; proof generation
// and the set-up calls only when asked.
class FakeLib {
 public:
  struct Options {
    bool derive = true;
    bool proofGen = false;
    bool setup = false;
  };
  FakeLib() : FakeLib(Options{}) {}
  explicit FakeLib(Options o) : lib(ffi::LinkedLibrary()) {
    g_lib = LibScript{};
    g_lib.v19_status = (1u << 22) | (1u << 23);
    if (o.derive) {
      lib.derive_membership_commitment_v19 = FakeDerive;
      lib.check_membership_opening_v19 = FakeCheckOpening;
    }
    if (o.proofGen) lib.transfer_proof_gen = FakeProofGen;
    if (o.setup) {
      lib.global_init = FakeGlobalInit;
      lib.init = FakeInit;
      lib.load_crs = FakeLoadCRS;
      lib.set_runtime_mode = FakeSetRuntimeMode;
      lib.product_target_v19_rc1_status = FakeV19Status;
    }
    ffi::SetLibraryForTesting(&lib);
  }
  ~FakeLib() { ffi::SetLibraryForTesting(nullptr); }
  FakeLib(const FakeLib&) = delete;
  FakeLib& operator=(const FakeLib&) = delete;

  ffi::Library lib;
};

// Top-level fields of a message, in order (the package reader: varint and bytes only).
inline std::vector<wire::protoField> Fields(ByteSpan b) {
  auto f = wallet::txbuilder::parseProtoFields(b);
  if (!f) return {};
  return *f;
}
inline std::vector<uint64_t> FieldNumbers(ByteSpan b) {
  std::vector<uint64_t> n;
  for (const auto& f : Fields(b)) n.push_back(f.num);
  return n;
}
// The first field num, or an empty field.
inline wire::protoField FieldOf(ByteSpan b, uint64_t num) {
  for (auto& f : Fields(b)) {
    if (f.num == num) return f;
  }
  return {};
}

}  // namespace kwo::txtest
