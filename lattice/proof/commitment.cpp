#include "internal/commitment.h"

#include <algorithm>
#include <cstring>

#include "internal/codec.h"
#include "internal/labels.h"

namespace kwo::lattice {
namespace {

constexpr size_t kCoeffs = 256;
constexpr unsigned kDataBitsPerCoeff = 27;
constexpr unsigned kPackedBitsPerCoeff = 28;
constexpr size_t kHeaderBytes = 4;  // domain marker and three zero bytes
static_assert(kCoeffs * kDataBitsPerCoeff == kCommitmentDataBytes * 8);
static_assert(kHeaderBytes + kCoeffs * kPackedBitsPerCoeff / 8 == kPackedPolyBytes);
// Every data-carrying coefficient is below 2^27, far under the lattice bound 167,772,160.
static_assert((uint32_t(1) << kDataBitsPerCoeff) <= 167772160u);

// Container {1: polyvec {1: poly {1: domain, 3: packed(900)}}}: 0A 8C 07 | 0A 89 07 | 08 d 1A 84 07.
constexpr size_t kPrefixBytes = 11;
static_assert(kPrefixBytes + kPackedPolyBytes == kContainerBytes);
constexpr std::array<uint8_t, kPrefixBytes> Prefix(uint8_t domain) {
  return {0x0A, 0x8C, 0x07, 0x0A, 0x89, 0x07, 0x08, domain, 0x1A, 0x84, 0x07};
}

constexpr uint8_t kFormat = 0x01;
constexpr uint8_t kFlagAmountBound = 0x01;
constexpr size_t kOwnAt = 2, kTagAt = 34, kFillAt = 66;
constexpr size_t kLinkAt = 1, kLinkFillAt = 33;

// Bit k of a byte string is bit (k mod 8) of byte (k div 8), so a run of bits starting at bit k is
// the little-endian word at byte k div 8 shifted right by k mod 8. The buffers below carry eight
// spare bytes so that every word load and store stays inside them.
constexpr size_t kSpare = 8;
uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
void Or64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] |= uint8_t(v >> (8 * i));
}
uint32_t GetBits(const uint8_t* p, size_t bit, unsigned n) {
  return uint32_t((Load64(p + (bit >> 3)) >> (bit & 7)) & ((uint64_t(1) << n) - 1));
}
void PutBits(uint8_t* p, size_t bit, uint32_t v) { Or64(p + (bit >> 3), uint64_t(v) << (bit & 7)); }

using DataBytes = std::array<uint8_t, kCommitmentDataBytes + kSpare>;

// SHA-256 counter-mode expansion of (label, key) into out.
void Expand(std::string_view label, ByteSpan key, uint8_t* out, size_t n) {
  for (uint32_t block = 0; n > 0; ++block) {
    const Hash32 h = Sha256().Update(label).Update(key).UpdateU64(block).Final();
    const size_t take = std::min(n, h.size());
    std::memcpy(out, h.data(), take);
    out += take;
    n -= take;
  }
}

Bytes Container(uint8_t domain, const DataBytes& data) {
  std::array<uint8_t, kPackedPolyBytes + kSpare> packed{};
  packed[0] = domain == 1 ? 0 : 1;
  for (size_t i = 0; i < kCoeffs; ++i) {
    PutBits(packed.data() + kHeaderBytes, i * kPackedBitsPerCoeff,
            GetBits(data.data(), i * kDataBitsPerCoeff, kDataBitsPerCoeff));
  }
  Bytes out(kContainerBytes);
  const auto prefix = Prefix(domain);
  std::copy(prefix.begin(), prefix.end(), out.begin());
  std::copy_n(packed.begin(), kPackedPolyBytes, out.begin() + kPrefixBytes);
  return out;
}

// The data bytes of a container of the given domain in this library's form.
std::optional<DataBytes> Unpack(ByteSpan c, uint8_t domain) {
  if (c.size() != kContainerBytes) return std::nullopt;
  const auto prefix = Prefix(domain);
  if (!std::equal(prefix.begin(), prefix.end(), c.begin())) return std::nullopt;
  std::array<uint8_t, kPackedPolyBytes + kSpare> packed{};
  std::copy_n(c.begin() + kPrefixBytes, kPackedPolyBytes, packed.begin());
  if (packed[0] != (domain == 1 ? 0 : 1) || packed[1] != 0 || packed[2] != 0 || packed[3] != 0) return std::nullopt;
  DataBytes data{};
  for (size_t i = 0; i < kCoeffs; ++i) {
    const uint32_t coeff = GetBits(packed.data() + kHeaderBytes, i * kPackedBitsPerCoeff, kPackedBitsPerCoeff);
    if (coeff >> kDataBitsPerCoeff) return std::nullopt;
    PutBits(data.data(), i * kDataBitsPerCoeff, coeff);
  }
  return data;
}

// label || seed A || u64 length || spend secret.
Sha256& WitnessInto(Sha256& h, std::string_view label, const NoteWitness& w) {
  return h.Update(label).Update(w.seed_a).UpdateU64(w.spend_secret.size()).Update(w.spend_secret);
}

}  // namespace

OwnerKey::~OwnerKey() { SecureWipe(sk.data(), sk.size()); }

void DeriveOwnerKey(const NoteWitness& w, OwnerKey& out) {
  Sha256 h;
  Hash32 seed = WitnessInto(h, labels::kOwnKeySeed, w).Final();
  crypto::dilithium::KeyPairFromSeed(seed, out.pk, out.sk);
  SecureWipe(seed.data(), seed.size());
  out.own = OwnerKeyHash(out.pk);
}

Hash32 OwnerKeyHash(ByteSpan pk) { return Sha256Of(pk); }

Hash32 AmountBlind(const NoteWitness& w, ByteSpan masking_seed) {
  Sha256 h;
  return WitnessInto(h, labels::kBlind, w).Update(masking_seed).Final();
}

Hash32 AmountTag(const Hash32& asset, uint64_t amount, const Hash32& blind) {
  return Sha256().Update(labels::kAmountTag).Update(asset).UpdateU64(amount).Update(blind).Final();
}

Bytes BuildCommitment(const NoteWitness& w, const Hash32& own, const Hash32* tag) {
  DataBytes data{};
  data[0] = kFormat;
  data[1] = tag != nullptr ? kFlagAmountBound : 0;
  std::copy(own.begin(), own.end(), data.begin() + kOwnAt);
  if (tag != nullptr) std::copy(tag->begin(), tag->end(), data.begin() + kTagAt);
  Sha256 h;
  const Hash32 fill_key = WitnessInto(h, labels::kCommitmentFill, w).Final();
  Expand(labels::kCommitmentFill, fill_key, data.data() + kFillAt, kCommitmentDataBytes - kFillAt);
  return Container(1, data);
}

Bytes DeriveCommitment(const NoteWitness& w) {
  OwnerKey key;
  DeriveOwnerKey(w, key);
  return BuildCommitment(w, key.own, nullptr);
}

std::optional<CommitmentView> ReadCommitment(ByteSpan c) {
  auto data = Unpack(c, 1);
  if (!data || (*data)[0] != kFormat || ((*data)[1] & ~kFlagAmountBound) != 0) return std::nullopt;
  CommitmentView v;
  v.bound = ((*data)[1] & kFlagAmountBound) != 0;
  std::copy_n(data->begin() + kOwnAt, 32, v.own.begin());
  std::copy_n(data->begin() + kTagAt, 32, v.tag.begin());
  // An unbound commitment carries no tag; a bound one a hash value, never the all-zero string.
  const bool zero_tag = std::all_of(v.tag.begin(), v.tag.end(), [](uint8_t b) { return b == 0; });
  if (v.bound == zero_tag) return std::nullopt;
  return v;
}

MemberOpening OpenMember(const CommitmentView& member, const Hash32& own, const Hash32& asset, uint64_t amount,
                         const Hash32& blind) {
  if (own != member.own) return MemberOpening::kForeignOwner;
  if (member.bound && AmountTag(asset, amount, blind) != member.tag) return MemberOpening::kWrongAmount;
  return MemberOpening::kOpens;
}

Bytes BuildLinkingTag(const Hash32& own) {
  DataBytes data{};
  data[0] = kFormat;
  const Hash32 link = Sha256().Update(labels::kLinkingTag).Update(own).Final();
  std::copy(link.begin(), link.end(), data.begin() + kLinkAt);
  Expand(labels::kLinkingTagFill, own, data.data() + kLinkFillAt, kCommitmentDataBytes - kLinkFillAt);
  return Container(2, data);
}

}  // namespace kwo::lattice
