/*
 * Pins the peer-to-peer message codec byte by byte: what each decoder accepts, the exact error
 * text it gives for what it refuses, and the layout the encoders write. Most tests wrap a decoder
 * with Counted, which reduces its result to an element count, and RunTable then compares every
 * payload row with the expected count or error. Payloads are assembled by hand from small byte
 * helpers, so those rows don't depend on the encoders; a round trip through the encoder often
 * follows to check the decoded values themselves. The last test gives the decoders large declared
 * counts or lengths with few bytes behind them and bounds the memory they take.
 */
#include "p2p/codec.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/alloc_probe.h"
#include "wire/varint.h"

using namespace kwo;
using namespace kwo::p2p;

namespace {

// Fills the hash with consecutive bytes starting at seed, wrapping past 255, so H(1) is 1, 2, ...
// 32. Two different seeds differ at every position, which makes swapped or shifted hashes show up
// in a comparison.
Hash32 H(uint8_t seed) {
  Hash32 h;
  for (size_t i = 0; i < 32; ++i) h[i] = uint8_t(seed + i);
  return h;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) Append(out, p);
  return out;
}
Bytes Zeros(size_t n) { return Bytes(n, 0); }
// Gives the shortest encoding of v, so the count's own size varies: one byte for 2, three for
// 50'000 and five for 1'000'000. Row names that state a payload size include it.
Bytes VI(uint64_t v) { return wire::WriteVarInt(v); }
Bytes HashB(uint8_t seed) {
  Hash32 h = H(seed);
  return Bytes(h.begin(), h.end());
}
// The number 5 in the three-byte form, although it fits in one byte. Decoders must refuse it
// wherever a count or length stands, so that a number has a single encoding.
const Bytes kNonCanonical{0xfd, 0x05, 0x00};

// A small privacy transaction in the generic form.
wire::XolunNativeTxV1 SmallTx(uint8_t seed) {
  // Every hash and the lock time derive from seed, so SmallTx(1) and SmallTx(2) are unequal and a
  // round trip that mixed them up would fail. There is exactly one input, which is the count the
  // transaction table expects.
  wire::XolunNativeTxV1 tx;
  tx.Version = 2;
  tx.LockTime = seed;
  tx.Vin = {{H(seed), {1, 2, 3}, H(uint8_t(seed + 1))}};
  tx.Vout = {{H(uint8_t(seed + 2)), H(uint8_t(seed + 3)), {1, 2}}};
  tx.Fee = 10;
  tx.RangeProof = {1};
  tx.XolunMembershipProofs = {{2}};
  tx.KWOAuth = wire::KWOAuthData{258, {2}, {3}};
  return tx;
}

// One row of a decoder table: the payload and either the number of decoded elements or the error text.
struct Case {
  std::string name;
  Bytes payload;
  std::string err;  // empty: decodes
  // Compared only when err is empty; rows that expect an error leave it at 0.
  size_t count = 0;
};

// decode returns the element count or the error of one decoder.
using Decoder = std::function<Result<size_t>(ByteSpan)>;

// Error texts are compared in full, so rewording a decoder's message breaks its rows. A failed
// ASSERT returns from this function only: the remaining rows are skipped, but the calling test
// carries on with whatever follows the table.
void RunTable(const Decoder& decode, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.payload);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.count);
    } else {
      ASSERT_FALSE(r) << "decoded " << *r;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// Adapts a decoder of any message type to the common Decoder signature. The type that count
// receives is taken from the decoder's own result type, so only F is deduced and a plain lambda
// converts to the std::function. Errors pass through unchanged, which lets RunTable compare their
// text.
template <class F>
Decoder Counted(F decode, std::function<size_t(const typename decltype(decode(ByteSpan{}))::value_type&)> count) {
  return [decode, count](ByteSpan b) -> Result<size_t> {
    auto r = decode(b);
    if (!r) return Fail(r.error());
    return count(*r);
  };
}

Bytes Repeat(const Bytes& one, size_t n) {
  Bytes out;
  // Reserves the final size once, since the limit rows repeat a 32-byte hash up to 1'000'000
  // times.
  out.reserve(one.size() * n);
  for (size_t i = 0; i < n; ++i) Append(out, one);
  return out;
}

TEST(ChainIDTag, KnownAnswers) {
  // The expected tags are literals rather than computed values, so a change in the tag of one of
  // these inputs fails here even if both ends of a connection would still agree with each other.
  EXPECT_EQ(ChainIDTag(""), 0x811c9dc5u);
  EXPECT_EQ(ChainIDTag("a"), 0xe40c292cu);
  EXPECT_EQ(ChainIDTag("foobar"), 0xbf9cf968u);
}

TEST(DecodeInv, Table) {
  // An entry is 4 bytes of type and 32 of hash, 36 in all, which is why 35 bytes after a whole
  // entry count as one short.
  Bytes vec = Cat({Bytes{2, 0, 0, 0}, HashB(1)});
  // The row above the limit carries all 50'001 vectors, so only the limit can be what refuses it.
  // Bytes after the last declared vector are an error for this message.
  RunTable(Counted(DecodeInv, [](const auto& v) { return v.size(); }),
           {
               {"empty list", VI(0), "", 0},
               {"two", Cat({VI(2), vec, vec}), "", 2},
               {"limit", Cat({VI(50'000), Repeat(vec, 50'000)}), "", 50'000},
               {"limit + 1", Cat({VI(50'001), Repeat(vec, 50'001)}), "too many inv vectors"},
               {"one short", Cat({VI(2), vec, Zeros(35)}), "short inv"},
               {"none present", VI(3), "short inv"},
               {"left over", Cat({VI(1), vec, Zeros(1)}), "trailing inv"},
               {"no count", {}, "short varint"},
               {"non-canonical count", kNonCanonical, "non-canonical varint"},
           });
  std::vector<InvVector> in{{kInvTx, H(1)}, {kInvBlock, H(2)}, {kInvCmpctBlock, H(3)}};
  EXPECT_EQ(*DecodeInv(EncodeInv(in)), in);
}

TEST(DecodeHeaders, Table) {
  Bytes hdr(80, 0x42);
  RunTable(Counted(DecodeHeaders, [](const auto& v) { return v.size(); }),
           {
               {"empty list", VI(0), "", 0},
               {"limit", Cat({VI(2'000), Repeat(hdr, 2'000)}), "", 2'000},
               {"limit + 1", Cat({VI(2'001), Repeat(hdr, 2'001)}), "too many headers"},
               {"one short", Cat({VI(2), hdr, Zeros(79)}), "short headers"},
               {"left over", Cat({VI(1), hdr, Zeros(1)}), "trailing headers"},
               {"non-canonical count", kNonCanonical, "non-canonical varint"},
           });
  // The two headers have different contents and the second is compared, which shows that the
  // decoder advances by exactly 80 bytes and keeps the order.
  Bytes a(80, 1), b(80, 2);
  auto got = DecodeHeaders(EncodeHeaders({a, b}));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(Bytes((*got)[1].begin(), (*got)[1].end()), b);
}

TEST(DecodeGetHeaders, Table) {
  // After the declared locator hashes exactly 32 bytes must remain for the stop hash. One byte
  // more is therefore reported as a bad stop hash, not as trailing data, and with a count of 1 and
  // a single hash the locator takes that hash and leaves nothing for the stop.
  RunTable(Counted(DecodeGetHeaders, [](const auto& m) { return m.Locator.size(); }),
           {
               {"33 bytes: empty locator", Cat({VI(0), HashB(9)}), "", 0},
               {"34 bytes", Cat({VI(0), HashB(9), Zeros(1)}), "bad stop hash"},
               {"stop hash cut", Cat({VI(0), Zeros(31)}), "bad stop hash"},
               {"no stop hash", Cat({VI(1), HashB(1)}), "bad stop hash"},
               {"limit", Cat({VI(64), Repeat(HashB(1), 64), HashB(9)}), "", 64},
               {"limit + 1", Cat({VI(65), Repeat(HashB(1), 65), HashB(9)}), "too many locators"},
               {"locator short", Cat({VI(3), HashB(1), HashB(2)}), "short locator"},
               {"non-canonical count", kNonCanonical, "non-canonical varint"},
           });
  std::vector<Hash32> loc{H(1), H(2)};
  auto m = DecodeGetHeaders(EncodeGetHeaders(loc, H(3)));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Locator, loc);
  EXPECT_EQ(m->Stop, H(3));
}

TEST(DecodeCmpctBlock, Table) {
  Bytes hdr(80, 0x11);
  // The row above the limit has no ids behind its count, yet expects the limit error and not
  // truncation: the count is judged before the bytes are. Unlike inv and headers, this message
  // tolerates bytes after its last id.
  RunTable(Counted(DecodeCmpctBlock, [](const auto& m) { return m.TxIDs.size(); }),
           {
               {"79 bytes", Zeros(79), "cmpctblock short"},
               {"header alone", hdr, "short varint"},
               {"no ids", Cat({hdr, VI(0)}), "", 0},
               {"limit", Cat({hdr, VI(1'000'000), Repeat(HashB(1), 1'000'000)}), "", 1'000'000},
               {"limit + 1", Cat({hdr, VI(1'000'001)}), "cmpctblock too many txids"},
               {"85 bytes declaring 1,000,000", Cat({hdr, VI(1'000'000)}), "cmpctblock truncated"},
               {"one id short", Cat({hdr, VI(2), HashB(1), Zeros(31)}), "cmpctblock truncated"},
               {"left over ignored", Cat({hdr, VI(1), HashB(1), Zeros(5)}), "", 1},
               {"non-canonical count", Cat({hdr, kNonCanonical}), "non-canonical varint"},
           });
  Header80 h{};
  h.fill(7);
  auto enc = EncodeCmpctBlock(h, {H(1), H(2)});
  // 80 bytes of header, 1 byte for the count of 2, and two 32-byte ids: 145 in total.
  EXPECT_EQ(enc.size(), 80u + 1 + 64);
  auto m = DecodeCmpctBlock(enc);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Header, h);
  EXPECT_EQ(m->TxIDs, (std::vector<Hash32>{H(1), H(2)}));
}

TEST(DecodeGetBlockTxn, Table) {
  Bytes bh = HashB(5);
  // Follows the compact block pattern with a 32-byte block hash in place of the header: the limit
  // is checked before the ids are looked for, and left-over bytes are ignored.
  RunTable(Counted(DecodeGetBlockTxn, [](const auto& m) { return m.Missing.size(); }),
           {
               {"31 bytes", Zeros(31), "getblocktxn short"},
               {"no ids", Cat({bh, VI(0)}), "", 0},
               {"limit", Cat({bh, VI(1'000'000), Repeat(HashB(1), 1'000'000)}), "", 1'000'000},
               {"limit + 1", Cat({bh, VI(1'000'001)}), "getblocktxn too many"},
               {"ids missing", Cat({bh, VI(1'000'000), HashB(1)}), "getblocktxn truncated"},
               {"left over ignored", Cat({bh, VI(1), HashB(1), Zeros(7)}), "", 1},
               {"non-canonical count", Cat({bh, kNonCanonical}), "non-canonical varint"},
           });
  auto m = DecodeGetBlockTxn(EncodeGetBlockTxn(H(5), {H(6)}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->BlockHash, H(5));
  EXPECT_EQ(m->Missing, std::vector<Hash32>{H(6)});
}

TEST(DecodeBlockTxn, Table) {
  Bytes bh = HashB(5);
  Bytes tx = Cat({VI(3), Bytes{1, 2, 3}});
  // Each transaction carries its own length, checked against the limit before its bytes are
  // sought: 20'000'001 is too large, while 20'000'000 passes that check and is then truncated.
  // When the entries run out early, the next read is a length, hence the short varint error. The
  // limit row uses empty transactions, one zero byte each, to keep 200'000 entries small.
  RunTable(Counted(DecodeBlockTxn, [](const auto& m) { return m.Txs.size(); }),
           {
               {"31 bytes", Zeros(31), "blocktxn short"},
               {"none", Cat({bh, VI(0)}), "", 0},
               {"limit", Cat({bh, VI(200'000), Repeat(VI(0), 200'000)}), "", 200'000},
               {"limit + 1", Cat({bh, VI(200'001), Repeat(VI(0), 200'001)}), "blocktxn too many"},
               {"tx too large", Cat({bh, VI(1), VI(20'000'001)}), "blocktxn tx too large"},
               {"largest length, bytes missing", Cat({bh, VI(1), VI(20'000'000)}), "blocktxn truncated"},
               {"tx cut", Cat({bh, VI(1), VI(3), Bytes{1, 2}}), "blocktxn truncated"},
               {"length missing", Cat({bh, VI(2), tx}), "short varint"},
               {"count far above the bytes", Cat({bh, VI(200'000), tx}), "short varint"},
               {"length non-canonical", Cat({bh, VI(1), kNonCanonical}), "non-canonical varint"},
               {"left over ignored", Cat({bh, VI(1), tx, Zeros(4)}), "", 1},
               {"non-canonical count", Cat({bh, kNonCanonical}), "non-canonical varint"},
           });
  // Covers an empty transaction between two others and one of 300 bytes, whose length needs the
  // three-byte form.
  std::vector<Bytes> txs{{1, 2, 3}, {}, Bytes(300, 9)};
  auto m = DecodeBlockTxn(EncodeBlockTxn(H(5), txs));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->BlockHash, H(5));
  EXPECT_EQ(m->Txs, txs);
}

TEST(DecodeAddr, Table) {
  // An entry is a length byte, the address and a little-endian port: 0x8d, 0x20 is 0x208d, or
  // 8333. That makes 7 bytes for IPv4 and 19 for IPv6.
  Bytes v4 = {4, 10, 0, 0, 1, 0x8d, 0x20};
  Bytes v6 = Cat({Bytes{16}, Bytes(15, 0), Bytes{1}, Bytes{0x8d, 0x20}});
  // Only lengths 4 and 16 are accepted here, and the length byte is judged before the bytes behind
  // it: a declared 2'000 entries followed by a single 0 gives the bad length error, not the short
  // one.
  RunTable(Counted(DecodeAddr, [](const auto& v) { return v.size(); }),
           {
               {"empty list", VI(0), "", 0},
               {"both families", Cat({VI(2), v4, v6}), "", 2},
               {"limit", Cat({VI(2'000), Repeat(v6, 2'000)}), "", 2'000},
               {"limit + 1", Cat({VI(2'001), Repeat(v4, 2'001)}), "too many addrs"},
               {"length byte missing", Cat({VI(2), v4}), "short addr"},
               {"bad length", Cat({VI(1), Bytes{5, 1, 2, 3, 4, 5, 0, 0}}), "bad ip len"},
               {"bad length before the bytes run out", Cat({VI(2'000), Bytes{0}}), "bad ip len"},
               {"address cut", Cat({VI(1), Bytes{16, 1, 2, 3}}), "short addr"},
               {"port cut", Cat({VI(1), Bytes{4, 1, 2, 3, 4, 5}}), "short addr"},
               {"left over", Cat({VI(1), v4, Zeros(1)}), "trailing addr"},
               {"non-canonical count", kNonCanonical, "non-canonical varint"},
           });
}

TEST(EncodeAddr, MappedIPv4IsSentAsFourBytes) {
  Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  Bytes v6(16, 0);
  v6[0] = 0x20;
  v6[15] = 1;
  // Differs from the mapped prefix in one byte, so it must keep all 16 bytes; an encoder that
  // looked only at part of the prefix would shorten it.
  Bytes notMapped = mapped;
  notMapped[10] = 0xfe;
  std::vector<NetAddr> in{{mapped, 8333}, {Bytes{198, 51, 100, 7}, 1}, {v6, 65535}, {notMapped, 2}};
  Bytes enc = EncodeAddr(in);
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 8), (Bytes{4, 4, 192, 0, 2, 1, 0x8d, 0x20}));
  auto out = DecodeAddr(enc);
  ASSERT_TRUE(out);
  // The decoder keeps the length it received: 4 for the mapped address, 16 for the others.
  std::vector<NetAddr> want{{Bytes{192, 0, 2, 1}, 8333}, {Bytes{198, 51, 100, 7}, 1}, {v6, 65535}, {notMapped, 2}};
  EXPECT_EQ(*out, want);
  // Shortening belongs to the encoder alone: a mapped address that arrives as 16 bytes is decoded
  // as 16 bytes.
  auto v6Only = DecodeAddr(Cat({VI(1), Bytes{16}, mapped, Bytes{1, 0}}));
  ASSERT_TRUE(v6Only);
  EXPECT_EQ((*v6Only)[0].IP, mapped);
}

TEST(EncodeTxProof, Layout) {
  Bytes enc = EncodeTxProof(H(1), 0x01020304, {H(2), H(3)});
  EXPECT_EQ(enc, Cat({HashB(1), Bytes{4, 3, 2, 1}, VI(2), HashB(2), HashB(3)}));
  // 32 for the hash, 4 for the integer, 1 for the count and 64 x 32 for the branch hashes: 32 + 4
  // + 1 + 2'048 = 2'085.
  EXPECT_EQ(EncodeTxProof(H(1), 0, std::vector<Hash32>(64, H(2))).size(), 2'085u);  // the txproof cap
}

TEST(DecodeXolunNativeTx, Table) {
  Bytes full = SmallTx(1).SerializeFull();
  RunTable(Counted(DecodeXolunNativeTx, [](const auto& tx) { return tx.Vin.size(); }),
           {
               {"whole", full, "", 1},
               {"left over", Cat({full, Zeros(1)}), "trailing xolunnative tx bytes"},
               {"empty", {}, "short xolun-native tx"},
               {"non-canonical input count", Cat({Bytes{2, 0, 0, 0, 0, 0, 0, 0}, kNonCanonical}), "non-canonical varint"},
           });
  EXPECT_EQ(*DecodeXolunNativeTx(full), SmallTx(1));
}

TEST(DecodeXolunNativeBlockSidecar, Table) {
  Bytes bh = HashB(5);
  // This one already has its length prefix, while inner is left bare so that rows can pair it with
  // a wrong length or extra bytes.
  Bytes one = wire::WriteVarBytes(SmallTx(1).SerializeFull());
  Bytes inner = SmallTx(2).SerializeFull();
  // The framing and the contents of an entry fail separately. A cut entry gives the varbytes
  // error, but an entry whose length is right and whose contents don't decode, or leave a byte
  // over, gives the sidecar's own error instead of the transaction decoder's text. Bytes after the
  // last entry are refused too.
  RunTable(Counted(DecodeXolunNativeBlockSidecar, [](const auto& m) { return m.Txs.size(); }),
           {
               {"31 bytes", Zeros(31), "short ring sidecar"},
               {"none", Cat({bh, VI(0)}), "", 0},
               {"two", Cat({bh, VI(2), one, wire::WriteVarBytes(inner)}), "", 2},
               {"limit", Cat({bh, VI(10'000), Repeat(one, 10'000)}), "", 10'000},
               {"limit + 1", Cat({bh, VI(10'001), Repeat(one, 10'001)}), "too many ring sidecar txs"},
               {"entry too long", Cat({bh, VI(1), VI(16'777'217)}), "varint/varbytes too large"},
               {"entry cut", Cat({bh, VI(1), VI(inner.size()), Bytes(inner.begin(), inner.end() - 1)}), "short varbytes"},
               {"entry missing", Cat({bh, VI(2), one}), "short varint"},
               {"entry not a transaction", Cat({bh, VI(1), wire::WriteVarBytes(Bytes{1, 2, 3})}), "bad ring sidecar tx"},
               {"bytes left inside an entry", Cat({bh, VI(1), wire::WriteVarBytes(Cat({inner, Zeros(1)}))}),
                "bad ring sidecar tx"},
               {"left over", Cat({bh, VI(1), one, Zeros(1)}), "trailing ring sidecar bytes"},
               {"non-canonical count", Cat({bh, kNonCanonical}), "non-canonical varint"},
           });
  std::vector<wire::XolunNativeTxV1> txs{SmallTx(1), SmallTx(2)};
  auto m = DecodeXolunNativeBlockSidecar(EncodeXolunNativeBlockSidecar(H(5), txs));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->BlockHash, H(5));
  EXPECT_EQ(m->Txs, txs);
}

// A declared count is no licence to allocate: whatever the count says, a decoder allocates at most a
// small multiple of the payload it was given.
TEST(Decoders, HostileCountsAllocateLittle) {
  Bytes hdr(80, 0x11), bh = HashB(5);
  struct Hostile {
    std::string name;
    Bytes payload;
    std::function<bool(ByteSpan)> decode;  // true when it decoded
  };
  auto ok = [](auto f) { return [f](ByteSpan b) { return bool(f(b)); }; };
  // The declared counts equal the accepted limits in the tables above, so the limit check lets
  // them through and only the shortage of bytes can stop the decoder. Reserving for the count up
  // front would fail: the bare inv payload is 3 bytes and may use 64 x 3 + 1'024 = 1'216, while
  // 50'000 vectors of 36 bytes need 1.8 million.
  const Hostile cases[] = {
      {"inv", VI(50'000), ok(DecodeInv)},
      {"inv, some vectors", Cat({VI(50'000), Zeros(36 * 3)}), ok(DecodeInv)},
      {"headers", VI(2'000), ok(DecodeHeaders)},
      {"getheaders", VI(64), ok(DecodeGetHeaders)},
      {"cmpctblock of 85 bytes", Cat({hdr, VI(1'000'000)}), ok(DecodeCmpctBlock)},
      {"getblocktxn", Cat({bh, VI(1'000'000)}), ok(DecodeGetBlockTxn)},
      {"blocktxn", Cat({bh, VI(200'000)}), ok(DecodeBlockTxn)},
      {"blocktxn, empty entries", Cat({bh, VI(200'000), Zeros(100)}), ok(DecodeBlockTxn)},
      {"blocktxn, huge entry", Cat({bh, VI(1), VI(20'000'000), Zeros(10)}), ok(DecodeBlockTxn)},
      {"addr", VI(2'000), ok(DecodeAddr)},
      {"addr, some entries", Cat({VI(2'000), Repeat(Bytes{4, 1, 2, 3, 4, 0, 0}, 5)}), ok(DecodeAddr)},
      {"sidecar", Cat({bh, VI(10'000)}), ok(DecodeXolunNativeBlockSidecar)},
      {"sidecar, huge entry", Cat({bh, VI(1), VI(16'777'216), Zeros(10)}), ok(DecodeXolunNativeBlockSidecar)},
  };
  for (const auto& c : cases) {
    kwo::testing::ResetAllocatedBytes();
    bool decoded = c.decode(c.payload);
    // Read straight after the decode, before the checks below can allocate for their messages.
    size_t used = kwo::testing::AllocatedBytes();
    EXPECT_FALSE(decoded) << c.name;
    // The factor allows for decoded objects larger than their wire form, such as an empty
    // transaction that is one byte on the wire but a whole Bytes object in memory; the constant
    // leaves room for costs that don't grow with the payload.
    EXPECT_LE(used, 64 * c.payload.size() + 1024) << c.name << ": " << used << " bytes for a "
                                                  << c.payload.size() << "-byte payload";
  }
}

}  // namespace
