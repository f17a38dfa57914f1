/*
 * Encodes and decodes the two signed gateway records, verifies the map record, and loads the lists
 * that decide which node ids are admitted. The encoders write little-endian lengths ahead of the
 * variable fields, and the decoders check each length against the bytes left before copying, then
 * report how many bytes they used so that records can be read back to back. The map's encoding and
 * its digest share one routine for filtering entries, which keeps the signed bytes in step with
 * the sent ones. Decoding checks layout only: the signature and age of a map are checked by a
 * later call to Verify.
 */
#include "relay/announce.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/hex.h"
#include "base/strings.h"
#include "crypto/signature.h"
#include "hash/hash.h"
#include "relay/labels.h"

namespace kwo::relay {
namespace {

// Each length is written as one byte, so 255 is the longest text that fits.
bool keptEntry(std::string_view name, std::string_view host) {
  return !name.empty() && !host.empty() && name.size() < 256 && host.size() < 256;
}

// The kept entries in their encoded form (count first), shared by the encoding and the digest.
Bytes keptEntries(const std::vector<GatewayMapEntry>& entries) {
  Bytes out;
  uint16_t count = 0;
  // The count is known only after filtering, so two zero bytes hold its place and are overwritten
  // after the loop. With 300 kept entries (0x012C) they become 2C 01.
  PutU16LE(out, 0);
  for (const auto& e : entries) {
    auto name = TrimSpace(e.Name);
    auto host = TrimSpace(e.Host);
    if (!keptEntry(name, host)) continue;
    out.push_back(uint8_t(name.size()));
    Append(out, AsBytes(name));
    out.push_back(uint8_t(host.size()));
    Append(out, AsBytes(host));
    out.push_back(e.Flags);
    ++count;
  }
  out[0] = uint8_t(count);
  out[1] = uint8_t(count >> 8);
  return out;
}

// 65,535 is the largest length a u16 can carry, so the casts in the encoders cannot cut a field
// short. Empty fields are refused because the decoders refuse zero lengths too.
bool fieldOK(const Bytes& b) { return !b.empty() && b.size() <= kMaxAnnounceField; }

}  // namespace

// The label keeps this digest apart from the map's, and the length before each field fixes where
// it ends, so bytes cannot move from url to pub without changing the hash. The url is hashed as
// given, while Encode trims it: pass the trimmed form, or the digest will not match the decoded
// record.
Hash32 announceHash(uint32_t magic, std::string_view url, ByteSpan pub, uint64_t unixSec) {
  Bytes buf;
  Append(buf, AsBytes(kLabelGatewayAnnounce));
  PutU32LE(buf, magic);
  PutU16LE(buf, uint16_t(url.size()));
  Append(buf, AsBytes(url));
  PutU16LE(buf, uint16_t(pub.size()));
  Append(buf, pub);
  PutU64LE(buf, unixSec);
  return hash::Sha256(buf);
}

Hash32 gatewayMapHash(uint32_t magic, const std::vector<GatewayMapEntry>& entries, ByteSpan pub, uint64_t unixSec) {
  Bytes buf;
  Append(buf, AsBytes(kLabelGatewayMap));
  PutU32LE(buf, magic);
  Append(buf, keptEntries(entries));
  PutU16LE(buf, uint16_t(pub.size()));
  Append(buf, pub);
  PutU64LE(buf, unixSec);
  return hash::Sha256(buf);
}

Result<Bytes> GatewayAnnounce::Encode() const {
  auto url = TrimSpace(URL);
  if (url.empty()) return Fail(ErrEmptyAnnounceURL);
  if (url.size() > kMaxAnnounceURL || !fieldOK(GwPub) || !fieldOK(Sig)) return Fail(ErrBadAnnounceLengths);
  Bytes out;
  // The 16 fixed bytes are the URL length (2), scheme (2), key length (2), signature length (2)
  // and time (8).
  out.reserve(16 + url.size() + GwPub.size() + Sig.size());
  PutU16LE(out, uint16_t(url.size()));
  Append(out, AsBytes(url));
  PutU16LE(out, crypto::kDilithium2SchemeID);
  PutU16LE(out, uint16_t(GwPub.size()));
  PutU16LE(out, uint16_t(Sig.size()));
  PutU64LE(out, UnixSec);
  Append(out, GwPub);
  Append(out, Sig);
  return out;
}

Result<DecodedAnnounce> DecodeGatewayAnnounce(ByteSpan b) {
  if (b.size() < 2) return Fail(ErrTruncatedAnnounce);
  size_t l = GetU16LE(b.data());
  // Covers the 2 bytes before the URL and the 14 after it. With l = 20 at least 36 bytes are
  // needed: p points at offset 22 and the time ends at offset 35.
  if (b.size() < l + 16) return Fail(ErrTruncatedAnnounce);
  const uint8_t* p = b.data() + 2 + l;
  if (GetU16LE(p) != crypto::kDilithium2SchemeID) return Fail(ErrAnnounceScheme);
  size_t pl = GetU16LE(p + 2), sl = GetU16LE(p + 4);
  if (pl == 0 || sl == 0 || b.size() < 16 + l + pl + sl) return Fail(ErrBadGwAnnounceLengths);
  DecodedAnnounce d;
  d.Ann.URL.assign(reinterpret_cast<const char*>(b.data() + 2), l);
  d.Ann.UnixSec = GetU64LE(p + 6);
  d.Ann.GwPub.assign(b.begin() + ptrdiff_t(16 + l), b.begin() + ptrdiff_t(16 + l + pl));
  d.Ann.Sig.assign(b.begin() + ptrdiff_t(16 + l + pl), b.begin() + ptrdiff_t(16 + l + pl + sl));
  d.Used = 16 + l + pl + sl;
  return d;
}

Result<Bytes> GatewayMapAnnounce::Encode() const {
  // The limit applies to the list before filtering, so 1,025 entries are refused even if some of
  // them would be dropped.
  if (Entries.size() > kMaxMapEntries || !fieldOK(GwPub) || !fieldOK(Sig)) return Fail(ErrBadMapLengths);
  Bytes out = keptEntries(Entries);
  PutU16LE(out, crypto::kDilithium2SchemeID);
  PutU16LE(out, uint16_t(GwPub.size()));
  PutU16LE(out, uint16_t(Sig.size()));
  PutU64LE(out, UnixSec);
  Append(out, GwPub);
  Append(out, Sig);
  return out;
}

Result<DecodedMap> DecodeGatewayMapAnnounce(ByteSpan b) {
  if (b.size() < 2) return Fail(ErrTruncatedMap);
  size_t k = GetU16LE(b.data());
  if (k > kMaxMapEntries) return Fail(ErrBadMapCount);
  // Each entry takes at least 3 bytes: refuse a count the bytes cannot hold before reserving.
  if (k * 3 > b.size() - 2) return Fail(ErrTruncatedMap);
  DecodedMap d;
  d.Map.Entries.reserve(k);
  size_t off = 2;
  for (size_t i = 0; i < k; ++i) {
    GatewayMapEntry e;
    if (off >= b.size()) return Fail(ErrTruncatedMap);
    size_t nl = b[off++];
    // The extra 1 is the host length byte that follows the name, so the read of hl below stays in
    // range. The same check after the host covers the flags byte.
    if (b.size() - off < nl + 1) return Fail(ErrTruncatedMap);
    e.Name.assign(reinterpret_cast<const char*>(b.data() + off), nl);
    off += nl;
    size_t hl = b[off++];
    if (b.size() - off < hl + 1) return Fail(ErrTruncatedMap);
    e.Host.assign(reinterpret_cast<const char*>(b.data() + off), hl);
    off += hl;
    e.Flags = b[off++];
    d.Map.Entries.push_back(std::move(e));
  }
  // Scheme, two lengths and time take 2 + 2 + 2 + 8 = 14 bytes. The checks above keep off from
  // passing b.size(), so the subtraction cannot wrap.
  if (b.size() - off < 14) return Fail(ErrTruncatedMapTrailer);
  const uint8_t* p = b.data() + off;
  if (GetU16LE(p) != crypto::kDilithium2SchemeID) return Fail(ErrMapScheme);
  size_t pl = GetU16LE(p + 2), sl = GetU16LE(p + 4);
  d.Map.UnixSec = GetU64LE(p + 6);
  off += 14;
  if (pl == 0 || sl == 0 || b.size() - off < pl + sl) return Fail(ErrBadMapLengths);
  d.Map.GwPub.assign(b.begin() + ptrdiff_t(off), b.begin() + ptrdiff_t(off + pl));
  d.Map.Sig.assign(b.begin() + ptrdiff_t(off + pl), b.begin() + ptrdiff_t(off + pl + sl));
  d.Used = off + pl + sl;
  return d;
}

Status GatewayMapAnnounce::Verify(uint32_t magic, std::chrono::nanoseconds maxSkew,
                                  const std::vector<Bytes>& trusted) const {
  return VerifyAt(magic, maxSkew, trusted, int64_t(::time(nullptr)));
}

Status GatewayMapAnnounce::VerifyAt(uint32_t magic, std::chrono::nanoseconds maxSkew,
                                    const std::vector<Bytes>& trusted, int64_t now) const {
  // The cast drops fractions of a second: 1.5 s allows a skew of 1, and 500 ms allows 0, which
  // accepts only the current second.
  int64_t skew = maxSkew.count() <= 0 ? kDefaultMapSkew.count()
                                      : std::chrono::duration_cast<std::chrono::seconds>(maxSkew).count();
  int64_t t = int64_t(UnixSec);
  // Both ends are included: with now = 10000 and a skew of 600, times from 9400 to 10600 pass.
  if (t < now - skew || t > now + skew) return Fail(ErrMapSkew);
  if (!trusted.empty()) {
    bool found = false;
    for (const auto& k : trusted) found = found || k == GwPub;
    if (!found) return Fail(ErrUntrustedMapKey);
  }
  const auto* scheme = crypto::Get(crypto::kDilithium2SchemeID);
  // The digest is rebuilt from this record's fields and the caller's magic, so a record signed for
  // another network fails here although its magic is never sent.
  if (scheme == nullptr || !scheme->Verify(GwPub, gatewayMapHash(magic, Entries, GwPub, UnixSec), Sig)) {
    return Fail(ErrMapSig);
  }
  return Ok();
}

bool ACL::Allowed(const Hash32& id) const {
  // Deny is looked up first, so an id on both lists is refused. An empty Allow admits every id
  // that is not denied.
  if (Deny.contains(id)) return false;
  return Allow.empty() || Allow.contains(id);
}

Status parseACLLines(std::string_view text, std::set<Hash32>& out) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // The limit counts the raw line, before trimming, so long runs of spaces count as well.
    if (line.size() > kMaxACLLine) return Fail("relay: acl line too long");
    line = TrimSpace(line);
    // Testing for an empty line first makes line[0] valid. Lines that are not 64 characters, or
    // not hex, are skipped without an error.
    if (line.empty() || line[0] == '#' || line.size() != 64) continue;
    auto id = HexDecode32(line);
    if (id) out.insert(*id);
  }
  return Ok();
}

namespace {
Status readACLFile(const std::string& path, std::set<Hash32>& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  // For an empty file this sets the fail bit of ss, not of f, so the result is an empty list and
  // no error.
  ss << f.rdbuf();
  if (f.bad()) return Fail("read " + path + ": " + std::strerror(errno));
  return parseACLLines(ss.str(), out);
}
}  // namespace

Result<ACL> LoadACL(const std::string& allowPath, const std::string& denyPath) {
  ACL acl;
  if (!allowPath.empty()) KWO_TRY(readACLFile(allowPath, acl.Allow));
  if (!denyPath.empty()) KWO_TRY(readACLFile(denyPath, acl.Deny));
  return acl;
}

}  // namespace kwo::relay
