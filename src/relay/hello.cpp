/*
 * Turns the bytes of a hello into owned fields, or returns the error of the first check that
 * fails. The fixed part gives the lengths that locate key, signature and optional tail, so each
 * read follows the size check covering it. No state is kept between calls.
 */
#include "relay/hello.h"

#include <algorithm>

#include "crypto/signature.h"
#include "hash/hash.h"
#include "relay/client.h"
#include "relay/identity.h"

namespace kwo::relay {

Result<Hello> ParseHello(ByteSpan b, uint32_t magic, int64_t nowUnix, std::chrono::nanoseconds skew) {
  if (b.size() < kHelloFixed) return Fail(ErrHelloShort);
  if (GetU32LE(b.data() + 32) != magic) return Fail(ErrHelloMagic);
  if (GetU16LE(b.data() + 52) != crypto::kDilithium2SchemeID) return Fail(ErrHelloScheme);
  const size_t p = GetU16LE(b.data() + 54), s = GetU16LE(b.data() + 56);
  if (p == 0 || s == 0) return Fail(ErrHelloLengths);
  // Both lengths are 16-bit, so this sum cannot overflow, and the two subspans below stay inside
  // b.
  if (b.size() < kHelloFixed + p + s) return Fail(ErrHelloShort);
  Hello h;
  std::copy_n(b.data(), 32, h.NodeID.begin());
  ByteSpan pub = b.subspan(kHelloFixed, p), sig = b.subspan(kHelloFixed + p, s);
  if (nodeIDFromPub(pub) != h.NodeID) return Fail(ErrHelloNodeID);
  if (!crypto::Dilithium2().Verify(pub, hash::Sha256(b.first(kHelloSigned)), sig)) return Fail(ErrHelloSig);
  h.UnixSec = GetU64LE(b.data() + 36);
  h.Nonce = GetU64LE(b.data() + 44);
  if (skew <= std::chrono::nanoseconds::zero()) skew = kDefaultHelloSkew;
  // Compared in 128 bits: the time is the peer's u64 and must not wrap.
  const __int128 dist = __int128(h.UnixSec) - __int128(nowUnix);
  // The cast drops fractions: a skew of 1500 ms allows a distance of 1, one under a second only an
  // equal time.
  const __int128 allowed = std::chrono::duration_cast<std::chrono::seconds>(skew).count();
  if (dist > allowed || -dist > allowed) return Fail(ErrHelloSkew);
  ByteSpan rest = b.subspan(kHelloFixed + p + s);
  // The tail may be absent. Bytes 02 00 a b 01 00 x give caps ab and address x; a zero caps length
  // leads straight to the address length.
  if (rest.size() >= 2) {
    const size_t c = GetU16LE(rest.data());
    rest = rest.subspan(2);
    if (c > 0) {
      if (rest.size() < c) return Fail(ErrHelloCaps);
      h.Caps.assign(rest.begin(), rest.begin() + std::ptrdiff_t(c));
      rest = rest.subspan(c);
    }
    if (rest.size() >= 2) {
      const size_t a = GetU16LE(rest.data());
      rest = rest.subspan(2);
      if (a > 0) {
        if (rest.size() < a) return Fail(ErrHelloAddr);
        h.Addr.assign(reinterpret_cast<const char*>(rest.data()), a);
      }
    }
  }
  h.PubKey.assign(pub.begin(), pub.end());
  return h;
}

}  // namespace kwo::relay
