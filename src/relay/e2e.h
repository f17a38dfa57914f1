// The end-to-end channel over a relayed stream: a gateway that bridges the stream sees only
// ciphertext. One signed handshake message each way carries an ML-KEM-768 exchange bound to the
// network magic and both NodeIDs; afterwards every byte travels in AES-256-GCM records.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "net/conn.h"
#include "relay/identity.h"

namespace kwo::relay {

inline const ErrorId ErrMissingPQIdentity{"relay: missing pq identity"};
inline const ErrorId ErrBadE2ETag{"relay: bad pq e2e tag"};
inline const ErrorId ErrUnsupportedE2EScheme{"relay: unsupported pq e2e identity scheme"};
inline const ErrorId ErrBadE2EIdentityLen{"relay: bad pq e2e identity pubkey length"};
inline const ErrorId ErrBadE2EKEMPubLen{"relay: bad pq e2e kem pubkey length"};
inline const ErrorId ErrBadE2EKEMCtLen{"relay: bad pq e2e kem ciphertext length"};
inline const ErrorId ErrBadE2ESigLen{"relay: bad pq e2e signature length"};
inline const ErrorId ErrE2ENodeIDMismatch{"relay: pq e2e nodeid mismatch"};
inline const ErrorId ErrE2ESigInvalid{"relay: pq e2e signature invalid"};
inline const ErrorId ErrE2EMissingServerCT{"relay: pq e2e missing server ML-KEM ciphertext"};
inline const ErrorId ErrE2EMissingClientPK{"relay: pq e2e missing client ML-KEM public key"};
inline const ErrorId ErrBadE2ERecord{"relay: bad e2e record"};
inline const ErrorId ErrCipherAuth{"cipher: message authentication failed"};

inline constexpr size_t kE2EBindingSize = 68;
inline constexpr size_t kE2ETagSize = 8;
inline constexpr size_t kE2EMaxIdentityKey = 8192;
inline constexpr size_t kE2EMaxKEMPub = 2048;
inline constexpr size_t kE2EMaxKEMCt = 2048;
inline constexpr size_t kE2EMaxSig = 8192;
inline constexpr size_t kE2EMaxPlainRecord = 32768;
inline constexpr uint32_t kE2EMaxRecord = 4'000'000;
inline constexpr auto kE2EHandshakeTimeout = std::chrono::seconds(5);

using E2ETag = std::array<uint8_t, kE2ETagSize>;
using E2EBinding = std::array<uint8_t, kE2EBindingSize>;
inline constexpr E2ETag kE2ETagInitiator{'K', 'W', 'O', 'P', 'Q', '1', 0, 0};
inline constexpr E2ETag kE2ETagResponder{'K', 'W', 'O', 'P', 'Q', '2', 0, 0};

// Magic, the initiator's NodeID, the responder's NodeID: the same 68 bytes on both ends.
E2EBinding relayE2EBinding(uint32_t magic, const Hash32& initiator, const Hash32& responder);

// The digest each handshake message's signature covers.
Hash32 relayE2EDigest(const E2ETag& tag, const E2EBinding& binding, ByteSpan identityPub, ByteSpan kemPub,
                      ByteSpan kemCt);

// Builds and signs one handshake message.
Result<Bytes> makeRelayE2EMessage(const E2ETag& tag, const E2EBinding& binding, const Identity& id, ByteSpan kemPub,
                                  ByteSpan kemCt);

// One handshake message as read and checked; raw keeps its bytes exactly as they crossed the wire.
struct RelayE2EMessage {
  Bytes identityPub;
  Bytes kemPub;
  Bytes kemCt;
  Bytes sig;
  Bytes raw;
};

// Reads one message and checks its tag, scheme, field lengths, NodeID and signature. No field's
// bytes are read before its length is checked.
Result<RelayE2EMessage> readRelayE2EMessage(net::Conn& c, const E2ETag& expectedTag, const E2EBinding& binding,
                                            const Hash32& expectedRemote);

// HKDF-SHA256; an output length of zero or less gives nothing.
Bytes hkdfSHA256(ByteSpan ikm, ByteSpan salt, ByteSpan info, int length);

// The connection after the handshake. One reader and one writer may run at the same time: each
// has its own cipher context and sequence number, and they share only the key.
class SecureConn final : public net::Conn {
 public:
  SecureConn(std::unique_ptr<net::Conn> under, const std::array<uint8_t, 32>& key, uint8_t role);
  ~SecureConn() override;
  SecureConn(const SecureConn&) = delete;
  SecureConn& operator=(const SecureConn&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status Write(ByteSpan b) override;
  void Close() override { under_->Close(); }
  void SetReadDeadline(net::Deadline d) override { under_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { under_->SetWriteDeadline(d); }
  std::string RemoteAddr() const override { return under_->RemoteAddr(); }
  std::string LocalAddr() const override { return under_->LocalAddr(); }

  uint8_t Role() const { return role_; }
  net::Conn& Under() { return *under_; }

 private:
  Status readRecord();

  std::unique_ptr<net::Conn> under_;
  std::array<uint8_t, 32> key_;
  EVP_CIPHER_CTX* sealCtx_;  // the writer's
  EVP_CIPHER_CTX* openCtx_;  // the reader's
  uint8_t role_;
  uint64_t seqW_ = 0;
  uint64_t seqR_ = 0;
  Bytes rbuf_;
  size_t rpos_ = 0;
  bool broken_ = false;  // a record failed: the stream position is lost for good
  Bytes wbuf_;
  Bytes ct_;
};

// Runs the handshake over c and returns the encrypted connection. remote is the NodeID the peer
// must prove. On every way out the connection's deadline is cleared again.
Result<std::unique_ptr<SecureConn>> SecureWrap(std::unique_ptr<net::Conn> c, bool initiator, const Identity* id,
                                               const Hash32& local, const Hash32& remote, uint32_t magic);

}  // namespace kwo::relay
