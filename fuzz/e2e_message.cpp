// One end-to-end handshake message read from arbitrary bytes with a fixed binding and expected
// NodeID. Whatever arrives, no field is taken beyond its maximum, and a message that passes keeps
// exactly the bytes it was read from.
#include <memory>

#include "crypto/signature.h"
#include "fuzz.h"
#include "net/conn.h"
#include "relay/e2e.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::Input(data, size);
  static const Hash32 expected = [] {
    Bytes seed(32, 0x42);
    auto kp = crypto::Dilithium2KeyGenDeterministic(seed);
    return relay::nodeIDFromPub(kp ? kp->Pub : Bytes{});
  }();
  auto binding = relay::relayE2EBinding(0x4b574f31, expected, Hash32{});
  net::BufferConn conn(in);
  auto m = relay::readRelayE2EMessage(conn, relay::kE2ETagInitiator, binding, expected);
  if (m) {
    FUZZ_CHECK(m->identityPub.size() <= relay::kE2EMaxIdentityKey);
    FUZZ_CHECK(m->kemPub.size() <= relay::kE2EMaxKEMPub);
    FUZZ_CHECK(m->kemCt.size() <= relay::kE2EMaxKEMCt);
    FUZZ_CHECK(m->sig.size() <= relay::kE2EMaxSig);
    FUZZ_CHECK(m->raw.size() == in.size() - conn.Unread());
    FUZZ_CHECK(std::equal(m->raw.begin(), m->raw.end(), in.begin()));
  }
  return 0;
}
