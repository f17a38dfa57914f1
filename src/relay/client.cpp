/*
 * Runs the node's end of a gateway session. DialWithOptions opens the WebSocket, hands it to a
 * Client and sends the signed hello before the caller gets the object, so no other request of the
 * caller can go ahead of it. Accept then takes inbound streams, while DirectoryEx2 and Ping send a
 * control request over the same session and wait for its reply. Directory bytes go through a
 * parser that bounds counts and lengths before using them and leaves signatures unchecked.
 */
#include "relay/client.h"

#include <ctime>

#include "base/rand.h"
#include "crypto/signature.h"
#include "hash/hash.h"
#include "relay/tls.h"

namespace kwo::relay {

Result<Bytes> buildHello(const Identity& id, uint32_t magic, uint64_t unixSec, ByteSpan caps, std::string_view addr,
                         uint8_t powBits) {
  uint64_t nonce = RandomUint64();
  if (powBits > 0) {
    // The search must finish before signing, because the nonce is among the signed bytes. The
    // nonce may wrap past its 64-bit maximum, which is harmless as any value can serve.
    for (uint64_t i = 1; i < kMaxPoWTries && !checkPoW(id.NodeID, unixSec, nonce, powBits); ++i) ++nonce;
  }
  Bytes out;
  // 62 is the 52 signed bytes plus five u16 values: the scheme and the lengths of key, signature,
  // caps and address.
  out.reserve(62 + id.Pub.size() + crypto::kDilithium2SigBytes + caps.size() + addr.size());
  Append(out, id.NodeID);
  PutU32LE(out, magic);
  PutU64LE(out, unixSec);
  PutU64LE(out, nonce);
  // The signed part is the node id (32), magic (4), time (8) and nonce (8), 52 bytes in all, so
  // those four must be written before this line and in this order.
  auto sig = KWO_TRY(crypto::Dilithium2Sign(id.Priv, hash::Sha256(ByteSpan(out.data(), kHelloSigned))));
  PutU16LE(out, crypto::kDilithium2SchemeID);
  PutU16LE(out, uint16_t(id.Pub.size()));
  PutU16LE(out, uint16_t(sig.size()));
  Append(out, id.Pub);
  Append(out, sig);
  PutU16LE(out, uint16_t(caps.size()));
  Append(out, caps);
  PutU16LE(out, uint16_t(addr.size()));
  Append(out, AsBytes(addr));
  return out;
}

Status parseDirPayload(ByteSpan b, DirReply& out) {
  if (b.size() < 4) return Fail(ErrBadDirResp);
  size_t n = GetU32LE(b.data());
  if (n > kMaxDirRecords) return Fail(ErrDirTooLarge);
  size_t off = 4;
  for (size_t i = 0; i < n; ++i) {
    // 38 is the smallest record: id 32, flags 2, address length 2 and caps length 2.
    if (b.size() - off < 38) return Fail(ErrTruncatedDirRecord);
    Hash32 id;
    std::copy_n(b.data() + off, 32, id.begin());
    uint16_t flags = GetU16LE(b.data() + off + 32);
    size_t al = GetU16LE(b.data() + off + 34);
    off += 36;
    // Both length fields are present whatever the flags say, but their bytes follow only when the
    // flag bit is set. With flags = 1, al = 10 and cl = 8, the record takes 36 + 10 + 2 = 48 bytes
    // and cl is ignored.
    if (flags & 1) {
      if (b.size() - off < al) return Fail(ErrTruncatedAddr);
      off += al;
    }
    // Checked again because the address may have used up the two bytes that the 38-byte check had
    // counted.
    if (b.size() - off < 2) return Fail(ErrTruncatedCapsLen);
    size_t cl = GetU16LE(b.data() + off);
    off += 2;
    if (flags & 2) {
      if (b.size() - off < cl) return Fail(ErrTruncatedCaps);
      off += cl;
    }
    out.NodeIDs.push_back(id);
  }
  // Both gateway lists are optional: a reply may end after the node records, or after the
  // announces, and one to three leftover bytes are ignored.
  if (b.size() - off < 4) return Ok();
  size_t na = GetU32LE(b.data() + off);
  off += 4;
  if (na > kMaxDirAnnounces) return Fail(ErrGwListTooLarge);
  for (size_t i = 0; i < na; ++i) {
    if (off >= b.size()) return Fail(ErrTruncatedGwList);
    auto d = KWO_TRY(DecodeGatewayAnnounce(b.subspan(off)));
    off += d.Used;
    out.Announces.push_back(std::move(d.Ann));
  }
  if (b.size() - off < 4) return Ok();
  size_t nm = GetU32LE(b.data() + off);
  off += 4;
  if (nm > kMaxDirAnnounces) return Fail(ErrGwMapListTooLarge);
  for (size_t i = 0; i < nm; ++i) {
    if (off >= b.size()) return Fail(ErrTruncatedGwMapList);
    auto d = KWO_TRY(DecodeGatewayMapAnnounce(b.subspan(off)));
    off += d.Used;
    out.Maps.push_back(std::move(d.Map));
  }
  return Ok();
}

Result<PrefixedRecord> readPrefixed(net::Conn& r) {
  uint8_t hdr[5];
  KWO_TRY(net::ReadFull(r, hdr));
  size_t n = GetU32LE(hdr + 1);
  // The length is checked before the buffer is sized, so a header cannot cause an allocation above
  // kMaxPrefixed.
  if (n > kMaxPrefixed) return Fail(ErrBadPreamble);
  PrefixedRecord rec;
  rec.Type = hdr[0];
  rec.Content.resize(n);
  if (n > 0) KWO_TRY(net::ReadFull(r, rec.Content));
  return rec;
}

Client::Client(std::string url, const Identity& id, uint32_t magic, std::unique_ptr<WSConn> ws)
    : URL(std::move(url)), NodeID(id.NodeID), PubKey(id.Pub), PrivKey(id.Priv), Magic(magic), Caps(DefaultCapsV1) {
  // The raw pointer has to be taken before the move below empties ws.
  ws_ = ws.get();
  sess_ = Session::NewSession(std::move(ws), true);
}

Client::~Client() {
  Close();
  SecureWipe(PrivKey);
}

void Client::Close() {
  // The destructor calls Close too, so after an explicit Close the second call does nothing.
  std::call_once(closeOnce_, [this] {
    (void)sess_->Close();
    ws_->Close();
  });
}

Status Client::sendHello(uint8_t powBits) {
  Identity id{NodeID, PubKey, PrivKey};
  auto hello = buildHello(id, Magic, uint64_t(::time(nullptr)), Caps, Addr, powBits);
  // Wipes the temporary key copy before the result is looked at, so it is cleared on failure as
  // well.
  SecureWipe(id.Priv);
  if (!hello) return Fail(hello.error());
  return sess_->send(kOpHello, 0, *hello);
}

Result<Accepted> Client::Accept() {
  auto st = KWO_TRY(sess_->Accept());
  auto rec = readPrefixed(*st);
  if (!rec) {
    // A stream with a bad preamble is closed on its own; the session stays open.
    st->Close();
    return Fail(rec.error());
  }
  if (rec->Type != kOpSource || rec->Content.size() != 32) {
    st->Close();
    return Fail(ErrBadInboundPreamble);
  }
  Accepted a;
  a.Conn = std::move(st);
  std::copy(rec->Content.begin(), rec->Content.end(), a.Source.begin());
  return a;
}

Status Client::DirectoryEx2(DirReply& out) {
  auto reply = KWO_TRY(sess_->request(kOpDirRequest, kOpDirReply, {}, std::chrono::seconds(5)));
  return parseDirPayload(reply, out);
}

Result<std::chrono::nanoseconds> Client::Ping(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) timeout = std::chrono::seconds(2);
  auto nowNs = [] {
    return int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
  };
  Bytes payload;
  PutU64LE(payload, uint64_t(nowNs()));
  auto reply = KWO_TRY(sess_->request(kOpPing, kOpPong, payload, timeout));
  if (reply.size() != 8) return Fail(ErrBadPong);
  // No send time is stored: the pong must bring back the 8 bytes sent. Sent at 1,000,000 ns and
  // received at 31,000,000 ns gives 30 ms. Both readings come from the system clock, so a clock
  // change while waiting shifts the result and can make it negative.
  return std::chrono::nanoseconds(nowNs() - int64_t(GetU64LE(reply.data())));
}

Result<std::unique_ptr<Client>> DialWithOptions(std::string_view url, const Identity* id, uint32_t magic,
                                                const DialOptions& opts) {
  if (id == nullptr) return Fail(ErrMissingIdentity);
  TLSConfig tls;
  tls.TLSServerName = opts.TLSServerName;
  tls.InsecureSkipVerify = opts.InsecureSkipVerify;
  auto ws = KWO_TRY(dialWebSocket(url, opts.Timeout, &tls));
  auto c = std::make_unique<Client>(std::string(url), *id, magic, std::move(ws));
  if (auto st = c->sendHello(opts.PoWBits); !st) {
    c->Close();
    return Fail(st.error());
  }
  return c;
}

}  // namespace kwo::relay
