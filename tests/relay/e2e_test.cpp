/*
 * Exercises the encrypted connection two nodes set up over a relay, at three levels: the whole
 * handshake, a single handshake message, and single sealed records. Handshake tests run SecureWrap
 * on both ends of a pipe or relay stream, with taps that show what was sent and which deadlines
 * remain. Message tests alter a well-formed signed message and check which error the reader
 * reports. Record tests use a fixed key and records sealed here with OpenSSL, so the wire format
 * is checked against a second implementation. The rest covers the key derivation function and
 * simultaneous traffic in both directions.
 */
#include "relay/e2e.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include "base/hex.h"
#include "base/mutex.h"
#include "crypto/signature.h"
#include "net/tcp.h"
#include "relay/mux.h"
#include "relay/ws.h"
#include "stealth/stealth.h"
#include "test_magic.h"

namespace kwo::relay {
namespace {

using namespace std::chrono_literals;

Identity NewIdentity() {
  auto kp = crypto::Dilithium2KeyGen();
  // ASSERT_TRUE cannot be used here, since it returns void and this function returns a value.
  EXPECT_TRUE(kp);
  return Identity{nodeIDFromPub(kp->Pub), kp->Pub, kp->Priv};
}

// The key pair is generated on first use and then kept for the process, so the node ID is the same
// in each test but differs between runs: compare with Alice().NodeID, not with a constant.
// Initialization of the static is thread-safe, which matters because Handshake calls this from two
// threads.
const Identity& Alice() {
  static const Identity id = NewIdentity();
  return id;
}
const Identity& Bob() {
  static const Identity id = NewIdentity();
  return id;
}

// Passes everything through and keeps what crossed it and the deadlines last set.
class TapConn final : public net::Conn {
 public:
  explicit TapConn(std::unique_ptr<net::Conn> inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  Status Write(ByteSpan b) override EXCLUDES(mu_) {
    {
      // The lock covers only the recording. Holding it across the inner write would make Writes()
      // wait for as long as that write blocks.
      MutexLock l(mu_);
      writes_.emplace_back(b.begin(), b.end());
    }
    return inner_->Write(b);
  }
  void Close() override { inner_->Close(); }
  void SetReadDeadline(net::Deadline d) override {
    readDeadline_ = d;
    inner_->SetReadDeadline(d);
  }
  void SetWriteDeadline(net::Deadline d) override {
    writeDeadline_ = d;
    inner_->SetWriteDeadline(d);
  }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }

  std::vector<Bytes> Writes() EXCLUDES(mu_) {
    MutexLock l(mu_);
    return writes_;
  }
  // Atomic because a handshake may set them on its own thread while the test reads them from
  // another.
  std::atomic<net::Deadline> readDeadline_{};
  std::atomic<net::Deadline> writeDeadline_{};

 private:
  std::unique_ptr<net::Conn> inner_;
  Mutex mu_;
  std::vector<Bytes> writes_ GUARDED_BY(mu_);
};

struct WrapPair {
  Result<std::unique_ptr<SecureConn>> init = Fail(ErrMissingPQIdentity);
  Result<std::unique_ptr<SecureConn>> resp = Fail(ErrMissingPQIdentity);
  // Not owned. The tap belongs to the connection handed to SecureWrap, so these pointers are
  // usable only after that side's handshake succeeded and while its SecureConn lives.
  TapConn* initTap = nullptr;
  TapConn* respTap = nullptr;
};

// Runs both handshakes at once; the initiator (Alice) expects `target` on the other end and the
// responder claims to be it, whatever its key.
WrapPair Handshake(std::unique_ptr<net::Conn> a, std::unique_ptr<net::Conn> b, const Identity& responder,
                   const Hash32& target) {
  WrapPair p;
  auto ta = std::make_unique<TapConn>(std::move(a));
  auto tb = std::make_unique<TapConn>(std::move(b));
  p.initTap = ta.get();
  p.respTap = tb.get();
  // The responder needs its own thread because each side waits for the other's message. The two
  // threads write different members of p, and the join before the return makes p.resp visible to
  // the caller.
  std::thread r([&] { p.resp = SecureWrap(std::move(tb), false, &responder, target, Alice().NodeID, kMagic); });
  p.init = SecureWrap(std::move(ta), true, &Alice(), Alice().NodeID, target, kMagic);
  r.join();
  return p;
}

// Writes and then reads on one thread, so the message must be short enough for the transport to
// take it before anyone reads. The failed assertions leave only this function, not the calling
// test.
void ExpectTalk(SecureConn& a, SecureConn& b) {
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    Bytes msg = ToBytes(std::string_view("over the relay, end to end"));
    ASSERT_TRUE(from->Write(msg));
    Bytes got(msg.size());
    ASSERT_TRUE(net::ReadFull(*to, got));
    EXPECT_EQ(got, msg);
  }
}

TEST(RelayE2E, HandshakeOverPipeSameKeyBothWays) {
  auto pipe = net::Pipe();
  ASSERT_TRUE(pipe);
  auto p = Handshake(std::move(pipe->first), std::move(pipe->second), Bob(), Bob().NodeID);
  ASSERT_TRUE(p.init) << p.init.error().message();
  ASSERT_TRUE(p.resp) << p.resp.error().message();
  EXPECT_EQ((*p.init)->Role(), 1);
  EXPECT_EQ((*p.resp)->Role(), 0);
  // Each message goes out in one write.
  auto wi = p.initTap->Writes();
  auto wr = p.respTap->Writes();
  ASSERT_EQ(wi.size(), 1u);
  ASSERT_EQ(wr.size(), 1u);
  // A 12-byte head, the 1312-byte identity key, the 1184-byte KEM key, a 2420-byte signature and
  // three 2-byte lengths add up to 4934. The responder sends a 1088-byte ciphertext instead of the
  // KEM key, which gives 4838.
  EXPECT_EQ(wi[0].size(), 4934u);
  EXPECT_EQ(wr[0].size(), 4838u);
  // The handshake runs under deadlines of its own. One left behind would later cut off an idle but
  // healthy connection.
  EXPECT_EQ(p.initTap->readDeadline_.load(), net::NoDeadline());
  EXPECT_EQ(p.respTap->writeDeadline_.load(), net::NoDeadline());
  ExpectTalk(**p.init, **p.resp);
}

TEST(RelayE2E, HandshakeOverRelayStream) {
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto c = net::Dial((*l)->Addr(), 5s);
  ASSERT_TRUE(c);
  // Accepting after the dial on the same thread works because the kernel completes the TCP
  // connection through the listen backlog.
  auto s = (*l)->Accept();
  ASSERT_TRUE(s);
  auto client = Session::NewSession(
      std::make_unique<WSConn>(std::shared_ptr<net::Conn>(std::move(*c)), Bytes{}, true), true);
  auto server = Session::NewSession(
      std::make_unique<WSConn>(std::shared_ptr<net::Conn>(std::move(*s)), Bytes{}, false), false);
  auto opened = client->Open();
  auto a = std::make_unique<NamedConn>(opened, "relay:b", "relay:a");
  // The stream is announced to the other side by its first frame, which the handshake sends.
  std::unique_ptr<net::Conn> b;
  // Starts as a failure, so if the accept fails and its assertion leaves the lambda early, the
  // check after the join still fails the test.
  Result<std::unique_ptr<SecureConn>> resp = Fail(ErrMissingPQIdentity);
  std::thread r([&] {
    auto acc = server->Accept();
    ASSERT_TRUE(acc);
    resp = SecureWrap(std::make_unique<NamedConn>(*acc, "relay:a", "relay:b"), false, &Bob(), Bob().NodeID,
                      Alice().NodeID, kMagic);
  });
  auto init = SecureWrap(std::move(a), true, &Alice(), Alice().NodeID, Bob().NodeID, kMagic);
  r.join();
  ASSERT_TRUE(init) << init.error().message();
  ASSERT_TRUE(resp) << resp.error().message();
  ExpectTalk(**init, **resp);
  (*init)->Close();
  (*resp)->Close();
}

TEST(RelayE2E, BindingSameOnBothEnds) {
  auto i = relayE2EBinding(kMagic, Alice().NodeID, Bob().NodeID);
  // Four leading bytes and two 32-byte node IDs: 4 + 32 + 32 = 68. The first ID starts at 4 and
  // the second at 36, so exchanging the arguments gives a different binding; both ends have to
  // pass the initiator first.
  EXPECT_EQ(i.size(), 68u);
  EXPECT_EQ(i[0], 0x31);
  EXPECT_EQ(i[3], 0x4b);
  EXPECT_TRUE(std::equal(Alice().NodeID.begin(), Alice().NodeID.end(), i.begin() + 4));
  EXPECT_TRUE(std::equal(Bob().NodeID.begin(), Bob().NodeID.end(), i.begin() + 36));
  // The wire shows both sides signed over this binding: a handshake succeeds only if each side's
  // digest matches, which HandshakeOverPipeSameKeyBothWays checks.
}

TEST(RelayE2E, ResponderWithAnotherNodeIDIsRefused) {
  auto pipe = net::Pipe();
  ASSERT_TRUE(pipe);
  // This responder signs correctly with its own key but claims Bob's node ID. The refusal must
  // therefore come from comparing the ID derived from the key with the expected one.
  Identity mallory = NewIdentity();
  auto p = Handshake(std::move(pipe->first), std::move(pipe->second), mallory, Bob().NodeID);
  ASSERT_FALSE(p.init);
  EXPECT_TRUE(Is(p.init.error(), ErrE2ENodeIDMismatch)) << p.init.error().message();
  EXPECT_EQ(p.init.error().message(), "relay: pq e2e nodeid mismatch");
}

E2EBinding Binding() { return relayE2EBinding(kMagic, Alice().NodeID, Bob().NodeID); }

Bytes InitiatorMessage(ByteSpan kemPub) {
  auto m = makeRelayE2EMessage(kE2ETagInitiator, Binding(), Alice(), kemPub, {});
  EXPECT_TRUE(m);
  return *m;
}

TEST(RelayE2E, MessageFaults) {
  // Filler of the right length is enough: at this level the KEM key is carried and signed, not
  // used.
  Bytes kemPub(stealth::xolunMLKEM768PK, 7);
  const Bytes good = InitiatorMessage(kemPub);
  ASSERT_EQ(good.size(), 4934u);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    std::string text;
  };
  // The texts also fix the order of the checks. With tag and scheme both wrong, the tag is
  // reported; a changed identity key gives a node ID mismatch, not a bad signature. The offsets
  // follow the layout: the identity key starts at 12, the KEM key's length at 12 + 1312 = 1324 and
  // the KEM key at 1326. The empty signature case also zeroes the length before it, so the message
  // stays well formed and reaches verification.
  std::vector<Case> cases = {
      {"tag", [](Bytes& m) { m[5] = '2'; }, "relay: bad pq e2e tag"},
      {"tag and scheme", [](Bytes& m) { m[0] = 'X'; m[8] = 0x03; }, "relay: bad pq e2e tag"},
      {"scheme", [](Bytes& m) { m[8] = 0x03; }, "relay: unsupported pq e2e identity scheme"},
      {"identity length", [](Bytes& m) { m[10] = 0x01; m[11] = 0x20; }, "relay: bad pq e2e identity pubkey length"},
      {"signature byte", [](Bytes& m) { m[m.size() - 100] ^= 1; }, "relay: pq e2e signature invalid"},
      {"signed key changed", [](Bytes& m) { m[12 + 1312 + 2 + 5] ^= 1; }, "relay: pq e2e signature invalid"},
      {"empty signature", [](Bytes& m) { m.resize(m.size() - 2420); m[m.size() - 2] = 0; m[m.size() - 1] = 0; },
       "relay: pq e2e signature invalid"},
      {"identity of another node", [](Bytes& m) { m[12 + 3] ^= 1; }, "relay: pq e2e nodeid mismatch"},
      {"kem pubkey length", [](Bytes& m) { m[12 + 1312] = 0x01; m[12 + 1312 + 1] = 0x08; },
       "relay: bad pq e2e kem pubkey length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes m = good;
    c.change(m);
    net::BufferConn conn(m);
    auto r = readRelayE2EMessage(conn, kE2ETagInitiator, Binding(), Alice().NodeID);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    if (std::string_view(c.name) == "identity length") {
      // Only the 12-byte head was consumed: a wrong key length is refused before any of the key is
      // read.
      EXPECT_EQ(conn.Unread(), m.size() - 12);
    }
  }
  net::BufferConn conn(good);
  auto r = readRelayE2EMessage(conn, kE2ETagInitiator, Binding(), Alice().NodeID);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->raw, good);
  EXPECT_EQ(r->kemPub, kemPub);
}

TEST(RelayE2E, MissingKEMFieldsAndIdentity) {
  // The initiator's message without a KEM key, as the responder reads it.
  {
    // The message is complete and properly signed, so the missing KEM key is the only thing left
    // to object to.
    auto conn = std::make_unique<net::BufferConn>(InitiatorMessage({}));
    auto r = SecureWrap(std::move(conn), false, &Bob(), Bob().NodeID, Alice().NodeID, kMagic);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "relay: pq e2e missing client ML-KEM public key");
  }
  // The responder's message without a ciphertext, as the initiator reads it.
  {
    auto m = makeRelayE2EMessage(kE2ETagResponder, Binding(), Bob(), {}, {});
    ASSERT_TRUE(m);
    auto conn = std::make_unique<net::BufferConn>(*m);
    auto r = SecureWrap(std::move(conn), true, &Alice(), Alice().NodeID, Bob().NodeID, kMagic);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "relay: pq e2e missing server ML-KEM ciphertext");
  }
  Identity noPriv = Alice();
  noPriv.Priv.clear();
  Identity noPub = Alice();
  noPub.Pub.clear();
  // The vector type is spelled out because a braced list mixing nullptr and Identity pointers has
  // no deducible element type.
  for (const Identity* id : std::vector<const Identity*>{nullptr, &noPriv, &noPub}) {
    // The connection holds no bytes, so getting the identity error and not a read error shows that
    // the identity is checked before the peer's message is awaited.
    auto r = SecureWrap(std::make_unique<net::BufferConn>(Bytes{}), true, id, Alice().NodeID, Bob().NodeID, kMagic);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "relay: missing pq identity");
  }
}

TEST(RelayE2E, SilentPartnerTimesOutAndDeadlineIsCleared) {
  auto pipe = net::Pipe();
  ASSERT_TRUE(pipe);
  // Shared so that the tap outlives the failed handshake, which drops its connection.
  auto tap = std::make_shared<TapConn>(std::move(pipe->first));
  auto start = std::chrono::steady_clock::now();
  auto r = SecureWrap(std::make_unique<NamedConn>(tap, "a", "b"), false, &Bob(), Bob().NodeID, Alice().NodeID, kMagic);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), net::ErrTimeout)) << r.error().message();
  // Only a lower bound, so a slow machine cannot fail the test by waking late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(tap->readDeadline_.load(), net::NoDeadline());
  EXPECT_EQ(tap->writeDeadline_.load(), net::NoDeadline());
}

const std::array<uint8_t, 32> kKey = [] {
  std::array<uint8_t, 32> k{};
  // Runs from 1 to 31 * 7 + 1 = 218 without wrapping, so the 32 bytes are all different and a
  // misplaced key byte would show.
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 7 + 1);
  return k;
}();

// One record as a peer would write it, built here without SecureConn.
Bytes SealRecord(uint8_t role, uint64_t seq, ByteSpan plain) {
  // Byte 0 is the sender's role, bytes 1 to 3 stay zero, and bytes 4 to 11 take the sequence
  // number, lowest byte first. The role keeps the two directions from sharing a nonce under their
  // common key.
  uint8_t nonce[12] = {role};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(seq >> (8 * i));
  Bytes ct(plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int outl = 0;
  int fin = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nonce);
  EVP_EncryptUpdate(ctx, ct.data(), &outl, plain.data(), int(plain.size()));
  EVP_EncryptFinal_ex(ctx, ct.data() + outl, &fin);
  // The tag exists only after EncryptFinal, and goes directly behind the ciphertext. GCM adds no
  // padding, so the ciphertext is exactly as long as the plaintext.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  Bytes out;
  PutU32LE(out, uint32_t(ct.size()));
  Append(out, ByteSpan(nonce, 12));
  Append(out, ct);
  return out;
}

// Takes role 0, so it accepts records sealed with role 1, starting at sequence 0.
std::unique_ptr<SecureConn> Reader(ByteSpan wire) {
  return std::make_unique<SecureConn>(std::make_unique<net::BufferConn>(wire), kKey, 0);
}

TEST(RelayE2E, WriteCutsRecordsWithSequence) {
  auto buf = std::make_unique<net::BufferConn>(Bytes{});
  auto* raw = buf.get();
  SecureConn w(std::move(buf), kKey, 1);
  Bytes data(70'000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31);
  ASSERT_TRUE(w.Write(data));
  // An empty write succeeds but sends no record; otherwise a fourth size of 0 would turn up below.
  ASSERT_TRUE(w.Write({}));
  const Bytes& wire = raw->Written();
  size_t off = 0;
  std::vector<size_t> sizes;
  for (uint64_t seq = 0; off < wire.size(); ++seq) {
    uint32_t n = GetU32LE(wire.data() + off);
    EXPECT_EQ(wire[off + 4], 1);
    // The sequence number follows the 4-byte length and the first 4 nonce bytes, hence offset 8.
    EXPECT_EQ(GetU64LE(wire.data() + off + 8), seq);
    sizes.push_back(n - 16);
    // Skips length and nonce (4 + 12) plus the n bytes of ciphertext and tag. For the first record
    // n is 32768 + 16 = 32784, so the next one starts at 32800.
    off += 16 + n;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 4464}));
  auto r = Reader(wire);
  Bytes got(data.size());
  ASSERT_TRUE(net::ReadFull(*r, got));
  EXPECT_EQ(got, data);
}

TEST(RelayE2E, BadRecords) {
  Bytes p(20, 9);
  Bytes r0 = SealRecord(1, 0, p);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& b : parts) Append(out, b);
    return out;
  };
  Bytes len0;
  PutU32LE(len0, 0);
  Append(len0, Bytes(12, 0));
  Bytes lenOver;
  // One above the limit, and followed by a nonce only. The expected error can therefore come only
  // from the length itself, before the body is waited for.
  PutU32LE(lenOver, 4'000'001);
  Append(lenOver, Bytes(12, 0));
  struct Case {
    const char* name;
    Bytes wire;
    // How many records must read correctly before the bad one. After r0 the reader expects
    // sequence 1, so both a repeated 0 and a 2 are refused.
    int goodReads;
  };
  std::vector<Case> cases = {
      {"replayed", cat({r0, r0}), 1},
      {"own role", SealRecord(0, 0, p), 0},
      {"skipped sequence", cat({r0, SealRecord(1, 2, p)}), 1},
      {"length 0", len0, 0},
      {"length 4000001", lenOver, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Reader(c.wire);
    Bytes got(p.size());
    for (int i = 0; i < c.goodReads; ++i) ASSERT_TRUE(net::ReadFull(*r, got));
    auto n = r->Read(got);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "relay: bad e2e record");
  }
  // The largest record is accepted.
  Bytes big(4'000'000 - 16, 3);
  auto r = Reader(SealRecord(1, 0, big));
  Bytes got(big.size());
  ASSERT_TRUE(net::ReadFull(*r, got));
  EXPECT_EQ(got, big);
}

TEST(RelayE2E, AlteredCiphertextFailsAndConnectionStaysBroken) {
  Bytes wire = SealRecord(1, 0, Bytes(50, 1));
  Append(wire, SealRecord(1, 1, Bytes(50, 2)));
  // Offset 16 is where the first record's ciphertext begins, so this flips a bit in its fourth
  // byte and leaves the header valid. Only authentication can notice it.
  wire[16 + 3] ^= 0x80;
  auto r = Reader(wire);
  Bytes got(50);
  auto n = r->Read(got);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "cipher: message authentication failed");
  // The second record is intact and next in sequence, yet the read must fail: after one failure
  // the connection delivers nothing more.
  EXPECT_FALSE(r->Read(got));
}

TEST(RelayE2E, SmallReadsDrainOneRecord) {
  Bytes plain(100);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i);
  auto buf = std::make_unique<net::BufferConn>(SealRecord(1, 0, plain));
  auto* raw = buf.get();
  SecureConn r(std::move(buf), kKey, 0);
  Bytes got;
  for (int i = 0; i < 10; ++i) {
    uint8_t b[10];
    auto n = r.Read(b);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 10u);
    // Already true after the first 10 bytes: the reader takes the whole record off the connection
    // and serves later reads from what it kept.
    EXPECT_EQ(raw->Unread(), 0u);
    Append(got, ByteSpan(b, *n));
  }
  EXPECT_EQ(got, plain);
  uint8_t b[10];
  auto n = r.Read(b);
  ASSERT_FALSE(n);
  // The connection ends on a record boundary with nothing left over, which is reported as a plain
  // end of stream.
  EXPECT_TRUE(Is(n.error(), net::ErrEOF));
}

TEST(RelayE2E, HKDFRFC5869) {
  struct Case {
    const char *ikm, *salt, *info;
    int len;
    const char* okm;
  };
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435"
       "363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495"
       "969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5"
       "e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f0"
       "9b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // The lengths cover output cut within a block: SHA-256 gives 32 bytes at a time, so 42 bytes
  // need two blocks and 82 need three.
  for (const auto& c : cases) {
    auto ikm = HexDecode(c.ikm);
    auto salt = HexDecode(c.salt);
    auto info = HexDecode(c.info);
    ASSERT_TRUE(ikm && salt && info);
    EXPECT_EQ(HexEncode(hkdfSHA256(*ikm, *salt, *info, c.len)), c.okm);
  }
  Bytes k(22, 0x0b);
  // The length is a signed int; zero and negative values give an empty result.
  EXPECT_TRUE(hkdfSHA256(k, {}, {}, 0).empty());
  EXPECT_TRUE(hkdfSHA256(k, {}, {}, -1).empty());
}

TEST(RelayE2E, ConcurrentReadAndWriteBothWays) {
  auto pipe = net::Pipe();
  ASSERT_TRUE(pipe);
  auto p = Handshake(std::move(pipe->first), std::move(pipe->second), Bob(), Bob().NodeID);
  ASSERT_TRUE(p.init && p.resp);
  // 64 MiB, written in 50,000-byte chunks that are each cut into records of 32768 and 17232 bytes.
  // The last chunk is only 8864 bytes.
  constexpr size_t kTotal = 64u << 20;
  // The low byte of i * 131 repeats every 256 bytes, so the shifted term changes the pattern every
  // 8 KiB to expose displaced data. The salt tells the two directions apart.
  auto pattern = [](uint8_t salt, size_t i) { return uint8_t((i * 131 + salt) ^ (i >> 13)); };
  auto writer = [&](SecureConn& c, uint8_t salt) {
    Bytes chunk(50'000);
    for (size_t off = 0; off < kTotal; off += chunk.size()) {
      size_t n = std::min(chunk.size(), kTotal - off);
      for (size_t i = 0; i < n; ++i) chunk[i] = pattern(salt, off + i);
      ASSERT_TRUE(c.Write(ByteSpan(chunk.data(), n)));
    }
  };
  std::atomic<size_t> bad{0};
  auto reader = [&](SecureConn& c, uint8_t salt) {
    Bytes buf(70'000);
    size_t got = 0;
    while (got < kTotal) {
      auto n = c.Read(buf);
      ASSERT_TRUE(n) << n.error().message();
      for (size_t i = 0; i < *n; ++i)
        if (buf[i] != pattern(salt, got + i)) bad++;
      // A read may return less than the buffer holds, so the position in the pattern advances by
      // what actually arrived.
      got += *n;
    }
  };
  // Each connection gets one writer and one reader at the same time, never two of a kind. The
  // readers must run alongside the writers, because a transport that fills up would block the
  // writes.
  std::thread t1([&] { writer(**p.init, 1); });
  std::thread t2([&] { writer(**p.resp, 2); });
  std::thread t3([&] { reader(**p.resp, 1); });
  std::thread t4([&] { reader(**p.init, 2); });
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  EXPECT_EQ(bad.load(), 0u);
}

}  // namespace
}  // namespace kwo::relay
