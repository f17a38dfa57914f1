// Structured peer payloads. The first input byte picks the decoder, the rest is the payload; whatever
// decodes is encoded again and must decode to the same value.
#include "fuzz.h"
#include "net/addr.h"
#include "p2p/codec.h"

using namespace kwo;
using namespace kwo::p2p;

namespace {

// The encoder writes an IPv4-mapped address in its 4-byte form, so addresses compare as IPs.
bool SameAddrs(const std::vector<NetAddr>& a, const std::vector<NetAddr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Port != b[i].Port || net::IP::FromBytes(a[i].IP) != net::IP::FromBytes(b[i].IP)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteSpan b = fuzz::Input(data + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      if (auto v = DecodeInv(b)) {
        FUZZ_CHECK(fuzz::SameBytes(EncodeInv(*v), b));
      }
      break;
    case 1:
      if (auto v = DecodeHeaders(b)) {
        std::vector<Bytes> hs;
        for (const auto& h : *v) hs.emplace_back(h.begin(), h.end());
        FUZZ_CHECK(fuzz::SameBytes(EncodeHeaders(hs), b));
      }
      break;
    case 2:
      if (auto v = DecodeGetHeaders(b)) {
        FUZZ_CHECK(fuzz::SameBytes(EncodeGetHeaders(v->Locator, v->Stop), b));
      }
      break;
    case 3:
      if (auto v = DecodeCmpctBlock(b)) {
        // Bytes after the ids are ignored, so the encoding is a prefix of the input.
        Bytes enc = EncodeCmpctBlock(v->Header, v->TxIDs);
        FUZZ_CHECK(fuzz::StartsWith(b, enc));
        auto again = DecodeCmpctBlock(enc);
        FUZZ_CHECK(again && *again == *v);
      }
      break;
    case 4:
      if (auto v = DecodeGetBlockTxn(b)) {
        Bytes enc = EncodeGetBlockTxn(v->BlockHash, v->Missing);
        FUZZ_CHECK(fuzz::StartsWith(b, enc));
        auto again = DecodeGetBlockTxn(enc);
        FUZZ_CHECK(again && *again == *v);
      }
      break;
    case 5:
      if (auto v = DecodeBlockTxn(b)) {
        Bytes enc = EncodeBlockTxn(v->BlockHash, v->Txs);
        FUZZ_CHECK(fuzz::StartsWith(b, enc));
        auto again = DecodeBlockTxn(enc);
        FUZZ_CHECK(again && *again == *v);
      }
      break;
    case 6:
      if (auto v = DecodeAddr(b)) {
        auto again = DecodeAddr(EncodeAddr(*v));
        FUZZ_CHECK(again && SameAddrs(*again, *v));
        for (const auto& a : *v) FUZZ_CHECK(a.IP.size() == 4 || a.IP.size() == 16);
      }
      break;
    case 7:
      if (auto v = DecodeXolunNativeTx(b)) {
        auto again = DecodeXolunNativeTx(v->SerializeFull());
        FUZZ_CHECK(again && *again == *v);
      }
      break;
    case 8:
      if (auto v = DecodeXolunNativeBlockSidecar(b)) {
        auto again = DecodeXolunNativeBlockSidecar(EncodeXolunNativeBlockSidecar(v->BlockHash, v->Txs));
        FUZZ_CHECK(again && *again == *v);
      }
      break;
  }
  return 0;
}
