// Key images of owned outputs, read from a throwaway proof (see keyimage.h).
#include "wallet/keyimage.h"

#include <array>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "crypto/backend/xolunffi/xolunffi.h"
#include "hash/hash.h"
#include "wallet/recipient.h"
#include "wallet/txbuilder/notes.h"
#include "wallet/txbuilder/proofreq.h"
#include "wallet/txbuilder/witness.h"
#include "wire/xolun/artifact.h"

namespace kwo::wallet {
namespace {

namespace tb = txbuilder;
namespace ffi = crypto::backend::xolunffi;

// One place of the ring is left for the real output.
constexpr size_t kFillers = tb::kWalletRingSize - 1;
constexpr std::string_view kFillerLabel = "KWO/wallet/key-image-ring-filler/v1";

// Notes of 63 members that only fill the ring; the same for every derivation, made once per
// process (a failure is kept, as the library would fail the same way again).
class Fillers {
 public:
  // The pointer may be read after the lock is gone: the notes are filled before the first result
  // is stored and not changed again, and the object lives as long as the process.
  Result<const std::vector<Bytes>*> Get() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!result_) result_.emplace(make());
    if (!*result_) return Fail(result_->error());
    return &notes_;
  }

 private:
  // Filler i takes two seeds: the hash of the label and the byte i, and the hash of the same bytes
  // followed by 0xff. Nothing random enters, so the ring is the same in each process.
  Status make() REQUIRES(mu_) {
    for (size_t i = 0; i < kFillers; ++i) {
      Bytes seed(kFillerLabel.begin(), kFillerLabel.end());
      seed.push_back(uint8_t(i));
      const Hash32 a = hash::Sha256(seed);
      seed.push_back(0xff);
      const Hash32 s = hash::Sha256(seed);
      ffi::Output raw = ffi::DeriveMembershipCommitmentV19(a, tb::encodeEncodedPolyVec2FromSeed(s));
      if (!raw.status) return Fail(raw.status.error());
      notes_.push_back(tb::buildEncryptedOutputNoteMLKEM(Hash32{}, raw.bytes, Bytes(tb::kXolunNoteKEMCiphertextBytes, 0),
                                                         Bytes{1}, Bytes{1}));
    }
    return Ok();
  }

  Mutex mu_;
  std::optional<Status> result_ GUARDED_BY(mu_);
  std::vector<Bytes> notes_ GUARDED_BY(mu_);
};

Fillers& fillers() {
  static Fillers f;
  return f;
}

// The output itself under its own index, the fillers under the next 63.
class ringResolver final : public wire::XolunOutputByGidxResolver {
 public:
  // Keeps references, so the output and the filler notes must outlive the resolver.
  ringResolver(const store::OwnedOutput& o, const std::vector<Bytes>& fill) : o_(o), fill_(fill) {}
  Result<std::optional<wire::TxOutXolunNative>> GetOutputByGidx(uint64_t gidx) override {
    wire::TxOutXolunNative out;
    if (gidx == o_.GIDX) {
      out.Commitment = o_.Commitment;
      out.ECDHInfo = o_.XolunEncryptedNote;
      return std::optional<wire::TxOutXolunNative>(std::move(out));
    }
    // For an output at index 100, index 101 gives filler 0 and 163 gives filler 62, while 164 is
    // out of range. An index below the output's own wraps to a huge number and is likewise
    // answered as not found.
    const uint64_t i = gidx - o_.GIDX - 1;
    if (i >= fill_.size()) return std::optional<wire::TxOutXolunNative>();
    out.ECDHInfo = fill_[i];
    return std::optional<wire::TxOutXolunNative>(std::move(out));
  }

 private:
  const store::OwnedOutput& o_;
  const std::vector<Bytes>& fill_;
};

}  // namespace

Result<Hash32> DeriveOutputKeyImage(const store::OwnedOutput& o, const std::string& ownAddress) {
  const std::vector<Bytes>* fill = KWO_TRY(fillers().Get());
  // The whole amount goes back at a fee of 0, so inputs and outputs of the throwaway transfer
  // balance.
  tb::Recipient back = KWO_TRY(BuildRecipientForRingAddress(ownAddress, o.Amount, 0));
  std::vector<tb::Recipient> outs{std::move(back)};

  std::vector<tb::ResolvedInput> in(1);
  in[0].Output = o;
  ringbuilder::BuiltRing ring;
  // The real output is pushed first to match this index, and the fillers follow under the numbers
  // the resolver answers to. The two layouts must change together.
  ring.RealIndex = 0;
  ring.Members.push_back(o.GIDX);
  for (uint64_t i = 0; i < kFillers; ++i) ring.Members.push_back(o.GIDX + 1 + i);
  in[0].Ring = std::move(ring);

  ringResolver resolver(o, *fill);
  tb::walletTransferArtifactRequest req{.Inputs = in, .Outputs = outs, .Fee = 0, .Resolver = &resolver};
  Bytes artifact = KWO_TRY(tb::buildWalletTransferArtifactV3(req));
  SecureWipe(in[0].Output.XolunSpendSecret);
  const wire::XolunArtifactSummary summary = KWO_TRY(wire::ParseXolunArtifactSummary(artifact));
  // The transfer has one input and so must show one tag; with any other count it would be unclear
  // which tag belongs to the output.
  if (summary.LinkingTagHashes.size() != 1) return Fail(Error("key image: the proof carries no single linking tag"));
  return summary.LinkingTagHashes[0];
}

}  // namespace kwo::wallet
