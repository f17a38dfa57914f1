// Gateways on loopback ports for the relay manager tests, and the remote party of a relayed
// connection (a relay client that opens a stream through the gateway and secures it as initiator).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/hex.h"
#include "crypto/signature.h"
#include "p2p/node.h"
#include "p2p/relay_client.h"
#include "p2p/relay_identity.h"
#include "relay/e2e.h"
#include "relay/gateway.h"
#include "relay/mux.h"
#include "../relay/opener.h"

namespace kwo::p2p::testing {

inline std::shared_ptr<RelayIdentity> RelayID(uint8_t seed) {
  auto kp = *crypto::Dilithium2KeyGenDeterministic(Bytes(32, seed));
  auto id = std::make_shared<RelayIdentity>();
  id->NodeID = relay::nodeIDFromPub(kp.Pub);
  id->Pub = kp.Pub;
  id->Priv = kp.Priv;
  return id;
}

inline relay::GatewayIdentity GatewayKey(uint8_t seed) {
  auto kp = *crypto::Dilithium2KeyGenDeterministic(Bytes(32, seed));
  return relay::GatewayIdentity{kp.Pub, kp.Priv};
}

// Polls cond for up to 20 s.
inline bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 4000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A gateway served on a loopback port until destroyed (or Kill).
struct GatewayRig {
  explicit GatewayRig(uint32_t magic, const std::function<void(relay::Gateway&)>& setup = {},
                      const std::string& listen = "127.0.0.1:0")
      : clock(std::chrono::system_clock::now()) {
    gw.Magic = magic;
    gw.clock = &clock;
    if (setup) setup(gw);
    srv = std::make_unique<relay::GatewayServer>(gw);
    auto st = srv->Listen(listen, "", "", "");
    EXPECT_TRUE(st) << st.error().message();
    addr = srv->Addr();
    url = "ws://" + addr + "/ws";
    serving = std::async(std::launch::async, [this] { return srv->Serve(ctx); });
  }
  ~GatewayRig() { Kill(); }
  void Kill() {
    if (!serving.valid()) return;
    ctx.Cancel();
    (void)serving.get();  // ErrServerClosed
  }

  ManualClock clock;
  relay::Gateway gw;
  std::unique_ptr<relay::GatewayServer> srv;
  Context ctx = Context::WithCancel(Context::Background());
  std::future<Status> serving;
  std::string addr, url;
};

// A relay session of the remote party, admitted at the gateway.
inline std::unique_ptr<relay::Client> RemoteSession(GatewayRig& g, const RelayIdentity& id) {
  relay::DialOptions o;
  o.Timeout = std::chrono::seconds(5);
  o.PoWBits = 0;
  size_t before = g.gw.AdmittedSessions();
  auto c = relay::DialWithOptions(g.url, &id, g.gw.Magic, o);
  EXPECT_TRUE(c) << c.error().message();
  if (!c) return nullptr;
  EXPECT_TRUE(Eventually([&] { return g.gw.AdmittedSessions() > before; }));
  return std::move(*c);
}

// Opens a stream to target through the session and runs the initiator handshake on it.
inline Result<std::unique_ptr<relay::SecureConn>> OpenSecured(relay::Client& c, const RelayIdentity& self,
                                                              const Hash32& target, uint32_t magic) {
  auto op = relay::testing::OpenThrough(c, target);
  if (!op) return Fail(op.error());
  if (op->status != relay::kStatusOpen) return Fail(relay::testing::ErrNoStatus);
  std::unique_ptr<net::Conn> raw = std::make_unique<relay::NamedConn>(op->stream, "relay", "relay");
  return relay::SecureWrap(std::move(raw), true, &self, self.NodeID, target, magic);
}

inline std::string RelayPeerName(const Hash32& id) { return "relay:" + HexEncode(ByteSpan(id.data(), 6)); }

}  // namespace kwo::p2p::testing
