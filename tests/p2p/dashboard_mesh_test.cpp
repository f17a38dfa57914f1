// The dashboard's relay mesh route over a node connected to a real loopback gateway, beside
// gateway URLs that are closed, answer too much or answer something other than JSON.
#include <nlohmann/json.hpp>

#include "cmd/kwo/dashboard.h"
#include "http/server.h"
#include "httpclient/client.h"
#include "relay_rig.h"
#include "rig.h"
#include "support/tempdir.h"

namespace kwo::p2p::testing {
namespace {

using Json = nlohmann::json;

// A loopback HTTP server answering every request with body.
struct FixedServer {
  http::Server server;
  explicit FixedServer(std::string body)
      : server([body = std::move(body)](http::Request&) { return http::Response{.status = 200, .headers = {}, .body = body}; },
               http::Options{}) {
    auto l = http::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    server.Start(std::move(*l));
  }
  ~FixedServer() { server.Stop(); }
  std::string WSURL() { return "ws://" + server.Addr() + "/ws"; }
};

TEST(DashboardRelayMesh, ListsEachGatewayInOrderWithoutHoldingTheEngine) {
  TestNode a;
  GatewayRig g{a.chain.params.Magic};
  FixedServer big(std::string(cmd::kMaxMeshAnswerBytes + 1, ' '));
  FixedServer page("<html>not json</html>");
  // Nested past the reading limit: shown as no data, like a page that is not JSON.
  FixedServer deep(std::string(10000, '[') + std::string(10000, ']'));
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const std::string closed = "ws://" + (*ln)->Addr() + "/ws";
  (*ln)->Close();

  a.node->SetRelayIdentity(RelayID(41));
  a.node->RelayURLs = {g.url, closed, big.WSURL(), page.WSURL(), deep.WSURL()};
  a.Start("");
  for (int i = 0; i < 8 && !a.node->RelayStatus().ok; ++i) a.node->maintainRelay();
  ASSERT_TRUE(a.node->RelayStatus().enabled && a.node->RelayStatus().ok);

  kwo::testing::TempDir dir;
  http::Server dash(cmd::NewDashboardServer(cmd::DashboardDeps{&a.chain.params, a.chain.chain.get(),
                                                               [&a] { return a.node.get(); }, nullptr, dir / "d",
                                                               dir / "pool.json"}),
                    http::Options{});
  auto l = http::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  dash.Start(std::move(*l));
  httpclient::Client client;
  httpclient::Request req;
  req.url = "http://" + dash.Addr() + "/api/relay_mesh";
  Json got;
  {
    // The engine lock is held by a writer meanwhile: the route must not need it.
    chain::WriterLock hold(a.chain.chain->engineMu);
    auto r = client.Do(Context::Background(), req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->status, 200);
    got = Json::parse(r->body)["gateways"];
  }
  const std::vector<std::string> urls = a.node->RelayGatewayURLs();
  ASSERT_EQ(got.size(), urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    const Json& e = got[i];
    SCOPED_TRACE(urls[i]);
    EXPECT_EQ(e["url"], urls[i]);
    if (urls[i] == g.url) {
      EXPECT_EQ(e["ok"], true);
      EXPECT_EQ(e["data"], Json::parse(g.gw.MeshJSON()));
    } else if (urls[i] == page.WSURL() || urls[i] == deep.WSURL()) {
      EXPECT_EQ(e["ok"], true);
      EXPECT_TRUE(e["data"].is_null());
    } else {
      EXPECT_EQ(e["ok"], false);
      EXPECT_FALSE(e["error"].get<std::string>().empty());
      EXPECT_FALSE(e.contains("data"));
    }
  }
  dash.Stop();
  a.node->Stop();
  g.Kill();
}

}  // namespace
}  // namespace kwo::p2p::testing
