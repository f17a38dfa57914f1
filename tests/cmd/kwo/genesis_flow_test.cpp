// The genesis flow on real stores (RocksDB and the single-file map), genesis URLs served by a real
// loopback HTTP server, and `init` run as a kwo process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "cmd/kwo/genesis_flow.h"
#include "cmd/kwo/open_chain.h"
#include "hash/hash.h"
#include "http/server.h"
#include "httpclient/client.h"
#include "params/genesis.h"
#include "pow/pow.h"
#include "run_kwo.h"
#include "support/tempdir.h"

namespace kwo::cmd {
namespace {

using cmdtest::ReadAll;
using cmdtest::RunKwo;

const std::string kHex(params::kGenesisCoinbaseTxHex);

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The compiled coinbase with a second input.
std::string TwoInputCoinbaseHex() {
  auto raw = HexDecode(kHex);
  auto tx = wire::ParseTxV1(*raw);
  wire::TxV1 t = tx->value;
  // Repeating the first input keeps the bytes a well-formed transaction, so the refusal comes from
  // the coinbase test and not from the parser.
  t.TxIn.push_back(t.TxIn[0]);
  return HexEncode(t.Serialize(true));
}

// The parameters of a network whose compiled genesis coinbase is blank: only such a record
// reaches the file and URL sources.
params::ChainParams BlankCoinbaseParams() {
  // Only the coinbase is cleared. Net, chain id, magic, time, bits and nonce keep their compiled
  // values, so a document made from them still passes the checks against this record.
  params::ChainParams p = params::Active("mainnet");
  p.GenesisCoinbaseTxHex.clear();
  return p;
}

// The coinbase and both hashes come from the constants and not from p, so a record with a blank
// coinbase still gives a complete document. The initializers are positional and must follow the
// member order of GenesisJSON.
std::string CompiledDocument(const params::ChainParams& p) {
  GenesisJSON gj{p.Net, p.ChainID, p.Magic, p.DefaultPort, p.GenesisTime, p.GenesisBits, p.GenesisNonce,
                 kHex,  std::string(params::kGenesisMerkleRootHex), std::string(params::kGenesisHashHex)};
  return encodeGenesisJSON(gj);
}

std::map<std::string, Bytes> DumpStore(const store::DB& db) {
  std::map<std::string, Bytes> all;
  // Returning true keeps the iteration going. Keys and values are copied into the map, so
  // snapshots taken at different times can be compared with ==.
  auto st = db.IterPrefix("", [&](const std::string& k, const Bytes& v) {
    all.emplace(k, v);
    return true;
  });
  EXPECT_TRUE(st.has_value());
  return all;
}

// Counts the records under one key prefix, so the test with two threads can tell a single stored
// block from two.
size_t RawBlockCount(const store::DB& db) {
  size_t n = 0;
  (void)db.IterPrefix("b2:rb:", [&](const std::string&, const Bytes&) {
    ++n;
    return true;
  });
  return n;
}

struct Opened {
  // The member order matters: datadir is built from dir, and oc is opened in datadir. Destruction
  // runs the other way, so the chain is closed before the temporary directory goes.
  kwo::testing::TempDir dir;
  std::string datadir = dir / "data";
  OpenedChain oc;
  explicit Opened(std::string_view backend) : oc(openChain("mainnet", datadir, backend, 8, "fast", "")) {}
  chain::Chain* ch() { return oc.Chain.get(); }
  std::string file() const { return datadir + "/mainnet/genesis.json"; }
  Hash32 Head() {
    // The head is copied out while the reader lock is held, so the caller gets a value that no
    // later change of the chain can touch. On a store without a genesis block the result is the
    // zero hash.
    chain::ReaderLock lock(oc.Chain->engineMu);
    return *oc.Chain->Head();
  }
};

TEST(GenesisDocument, EncodesTenMembersInOrderWithoutTrailingNewline) {
  const params::ChainParams p = params::Active("mainnet");
  const std::string text = CompiledDocument(p);
  EXPECT_TRUE(text.starts_with("{\n  \"net\": \"mainnet\",\n  \"chain_id\": "));
  EXPECT_EQ(text.back(), '}');
  // ordered_json keeps the members as they stand in the text. Plain nlohmann::json would sort them
  // and hide a wrong order.
  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"net", "chain_id", "magic", "default_port", "time", "bits", "nonce",
                                            "coinbase_tx_hex", "merkle_root_le", "genesis_hash_le"}));
  auto back = decodeGenesisJSON(text);
  ASSERT_TRUE(back.has_value());
  // Encoding the decoded record must give the same text again, so no member is lost or changed on
  // the way.
  EXPECT_EQ(encodeGenesisJSON(*back), text);
}

TEST(GenesisDocument, DecodeRules) {
  struct Case {
    std::string text;
    bool ok;
    // Members may be missing, null or unknown, and names match in either case, as "NET" shows.
    // Numbers must be whole and fit their field: 4294967295 is the largest time and 65535 the
    // largest port, and one more is refused. The top level must be an object or null.
    GenesisJSON want;
  } cases[] = {
      {"{}", true, {}},
      {"null", true, {}},
      {R"({"net":"mainnet","extra":[1,2],"nonce":7})", true, {.Net = "mainnet", .Nonce = 7}},
      {R"({"NET":"x","Magic":5,"default_port":65535})", true, {.Net = "x", .Magic = 5, .DefaultPort = 65535}},
      {R"({"net":null,"time":4294967295})", true, {.Time = 4294967295u}},
      {R"({"time":4294967296})", false, {}},
      {R"({"default_port":65536})", false, {}},
      {R"({"bits":-1})", false, {}},
      {R"({"nonce":1.5})", false, {}},
      {R"({"magic":"1"})", false, {}},
      {R"({"net":5})", false, {}},
      {"[]", false, {}},
      {R"({"net":"mainnet")", false, {}},
  };
  for (const auto& c : cases) {
    auto got = decodeGenesisJSON(c.text);
    // This has to be an ASSERT, since the next step dereferences the result when the case expects
    // success.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(GenesisFields, RefusalsCarryTheirTexts) {
  const params::ChainParams p = params::Active("mainnet");
  struct Case {
    std::string hex;
    std::string want;
  } cases[] = {
      {"  \n", "missing genesis coinbase tx hex"},
      {kHex + "00", "coinbase tx has trailing bytes"},
      {TwoInputCoinbaseHex(), "provided tx is not coinbase"},
      {"zz", ""},  // the hex decoder's own error
  };
  for (const auto& c : cases) {
    auto b = buildGenesisBlock(p, p.GenesisTime, p.GenesisBits, p.GenesisNonce, c.hex);
    ASSERT_FALSE(b.has_value()) << c.hex;
    // An empty want means that the call must fail but its text belongs to the hex decoder, so it
    // is not compared.
    if (!c.want.empty()) {
      EXPECT_EQ(b.error().message(), c.want);
    }
  }
  // One second more changes the header hash, and the compiled nonce no longer meets the target.
  auto bad = buildGenesisBlock(p, p.GenesisTime + 1, p.GenesisBits, p.GenesisNonce, kHex);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "genesis pow invalid: insufficient work");
  // The message has a prefix of its own, yet the original error can still be recognized through
  // it, so callers can test for the cause without comparing text.
  EXPECT_TRUE(Is(bad.error(), pow::ErrInsufficientWork));
  // Spaces around the hex and upper case letters do not matter here, because the block is built
  // from the decoded bytes.
  auto good = buildGenesisBlock(p, p.GenesisTime, p.GenesisBits, p.GenesisNonce, "  " + Upper(kHex) + "\n");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(hash::Hex32LE(good->Header.HashLE()), params::kGenesisHashHex);
}

TEST(GenesisFields, DocumentChecksInOrder) {
  const params::ChainParams p = params::Active("mainnet");
  // Only net, chain id and magic are set, and the check passes, so it does not look at the other
  // members. Time, bits and coinbase are judged when the block is built.
  GenesisJSON ok{.Net = p.Net, .ChainID = p.ChainID, .Magic = p.Magic};
  EXPECT_TRUE(checkGenesisJSON(p, &ok).has_value());
  // Each case is also wrong, where it can be, in the members checked later. The first has all
  // three wrong and must report the net, which pins the order net, chain_id, magic.
  struct Case {
    GenesisJSON gj;
    std::string want;
  } cases[] = {
      {{.Net = "testnet", .ChainID = "x", .Magic = 1}, "genesis net mismatch: want mainnet got testnet"},
      {{.Net = p.Net, .ChainID = "other", .Magic = 1}, "genesis chain_id mismatch: want " + p.ChainID + " got other"},
      {{.Net = p.Net, .ChainID = p.ChainID, .Magic = p.Magic + 1}, "genesis magic mismatch"},
  };
  for (const auto& c : cases) {
    auto st = checkGenesisJSON(p, &c.gj);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
  }
  // A null document is reported as an error and not dereferenced.
  EXPECT_EQ(checkGenesisJSON(p, nullptr).error().message(), "nil genesis json");
}

TEST(GenesisFields, ChangedTestComparesTextAndIgnoresNonce) {
  const params::ChainParams p = params::Active("mainnet");
  EXPECT_FALSE(genesisFieldsChanged(p, p.GenesisTime, p.GenesisBits, kHex));
  // The same bytes in upper case count as a change, since the hex is compared as text. The nonce
  // is not a parameter at all, so a different nonce alone cannot count as one.
  EXPECT_TRUE(genesisFieldsChanged(p, p.GenesisTime, p.GenesisBits, Upper(kHex)));
  EXPECT_TRUE(genesisFieldsChanged(p, p.GenesisTime + 1, p.GenesisBits, kHex));
  EXPECT_TRUE(genesisFieldsChanged(p, p.GenesisTime, p.GenesisBits - 1, kHex));
}

TEST(GenesisNonceSearch, FindsTheFirstPassingNonce) {
  const params::ChainParams p = params::Active("mainnet");
  auto cb = buildGenesisBlock(p, p.GenesisTime, p.GenesisBits, p.GenesisNonce, kHex);
  ASSERT_TRUE(cb.has_value());
  pow::HeaderV1 h = cb->Header;
  // Another time gives another header, so the compiled nonce cannot simply be handed back as the
  // answer.
  h.Time = p.GenesisTime + 1;
  h.Nonce = 0xdeadbeef;  // ignored by the search
  auto n = searchGenesisNonce(h, p);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  pow::HeaderV1 probe = h;
  probe.Nonce = *n;
  EXPECT_TRUE(pow::ValidateHeaderPoW(probe, p).has_value());
  // The hasher is built once from the header and then takes only the nonce, which suits the long
  // loop below. With bits of 0x1e0fffff the target is close to 2^236, so about one hash in a
  // million passes.
  const pow::HeaderNonceHasher hasher(h);
  const pow::Target target = pow::BitsToTarget(h.Bits);
  // Each smaller nonce is hashed again and must lie above the target. Validating the found nonce
  // alone would not show that it is the first.
  for (uint32_t k = 0; k < *n; ++k) {
    pow::Target t;
    const Hash32 hk = hasher.HashLE(k);
    ASSERT_TRUE(pow::Target::FromLE(hk, &t));
    ASSERT_GT(t, target) << "nonce " << k << " passes earlier";
  }
  // With the compiled fields the compiled nonce is the first that passes.
  EXPECT_EQ(*searchGenesisNonce(cb->Header, p), p.GenesisNonce);
  // A target the limit refuses fails under every nonce.
  h.Bits = 0x2100ffff;
  auto none = searchGenesisNonce(h, p);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "genesis nonce wrapped during auto-search");
}

// The parameter is the name of the store backend, handed to openChain, so the same test runs on
// each store.
class EnsureGenesisOn : public ::testing::TestWithParam<std::string> {};

TEST_P(EnsureGenesisOn, FreshStoreGetsCompiledGenesisAndTheFile) {
  Opened s(GetParam());
  ASSERT_TRUE(s.oc.ok()) << s.oc.err->message();
  const params::ChainParams& p = *s.oc.Params;
  // No file and no URL are offered, so the block can only come from the compiled fields. The true
  // result means that the chain has its genesis block.
  auto got = EnsureGenesis(p, s.ch(), s.datadir, {}, false);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(*got);
  EXPECT_EQ(hash::Hex32LE(s.Head()), params::kGenesisHashHex);

  const std::string text = ReadAll(s.file());
  EXPECT_EQ(text, CompiledDocument(p));
  struct stat st{};
  ASSERT_EQ(stat(s.file().c_str(), &st), 0);
  // Masking with 0777 removes the file type bits that st_mode also carries, so only the
  // permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((s.datadir + "/mainnet").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // With a head nothing is touched: not the store, not the (now missing) file.
  std::filesystem::remove(s.file());
  const auto before = DumpStore(*s.oc.DB);
  // The head is tested before any source is looked at, so the URL, which points at port 1 of this
  // machine, plays no part in the result.
  auto again = EnsureGenesis(p, s.ch(), s.datadir, {"http://127.0.0.1:1/never"}, true);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);
  EXPECT_EQ(DumpStore(*s.oc.DB), before);
  EXPECT_FALSE(std::filesystem::exists(s.file()));
}

INSTANTIATE_TEST_SUITE_P(Backends, EnsureGenesisOn, ::testing::Values("rocksdb", "filekv"));

TEST(EnsureGenesis, FileSourceInstallsWithoutRewritingAndReturnsItsErrors) {
  const params::ChainParams blank = BlankCoinbaseParams();
  {
    Opened s("rocksdb");
    // A member no field takes shows whether the file was rewritten.
    std::string doc = CompiledDocument(blank);
    // Position 1 is right after the opening brace, so the document stays valid JSON with one
    // member more.
    doc.insert(1, "\"note\": \"kept\",");
    std::filesystem::create_directories(s.datadir + "/mainnet");
    std::ofstream(s.file()) << doc;
    // The blank compiled coinbase rules out the first source and the empty list rules out the
    // URLs, which leaves the file.
    auto got = EnsureGenesis(blank, s.ch(), s.datadir, {}, false);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(*got);
    EXPECT_EQ(hash::Hex32LE(s.Head()), params::kGenesisHashHex);
    EXPECT_EQ(ReadAll(s.file()), doc);
  }
  {
    Opened s("rocksdb");
    GenesisJSON wrong = *decodeGenesisJSON(CompiledDocument(blank));
    wrong.Net = "testnet";
    // An existing directory keeps its own mode.
    ASSERT_EQ(::chmod((s.datadir + "/mainnet").c_str(), 0700), 0);
    // The path is built from the parameters and not from the document, so the testnet record lands
    // in the mainnet directory, where EnsureGenesis will read it.
    ASSERT_TRUE(writeGenesisJSONFromStruct(blank, s.datadir, wrong).has_value());
    struct stat st{};
    ASSERT_EQ(stat((s.datadir + "/mainnet").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto got = EnsureGenesis(blank, s.ch(), s.datadir, {}, false);
    // A file that exists but does not fit is a hard error, unlike a missing file, which gives
    // false in the next block.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "genesis net mismatch: want mainnet got testnet");
    // The refused document must leave the chain without a head.
    EXPECT_EQ(s.Head(), Hash32{});
  }
  {
    Opened s("filekv");
    auto got = EnsureGenesis(blank, s.ch(), s.datadir, {}, false);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(*got);  // no file, no URL: nothing to install and no error
    // Reading the missing file directly is an error. EnsureGenesis turns that into "nothing to
    // install".
    EXPECT_FALSE(readGenesisJSONFile(blank, s.datadir).has_value());
  }
}

TEST(EnsureGenesis, CompiledFieldErrorIsReturned) {
  Opened s("filekv");
  params::ChainParams p = *s.oc.Params;
  // The compiled coinbase is damaged but not blank, so it is still the source in use. Its error
  // must come back as it is, without a move to another source and without a file being written.
  p.GenesisCoinbaseTxHex = kHex + "00";
  auto got = EnsureGenesis(p, s.ch(), s.datadir, {}, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "coinbase tx has trailing bytes");
  EXPECT_FALSE(std::filesystem::exists(s.file()));
}

// A loopback server answering each path with a scripted reply.
struct ScriptedServer {
  // Fill this before Start: the handler reads the map while it serves requests, and no lock
  // protects it.
  std::map<std::string, http::Response> replies;
  // Counted by the handler and read by the test thread while the server runs, so it has to be
  // atomic.
  std::atomic<int> hits{0};
  std::unique_ptr<http::Server> server;
  void Start() {
    // The handler keeps a pointer to this object, which must therefore stay in place as long as
    // the server runs.
    server = std::make_unique<http::Server>(
        [this](http::Request& r) {
          ++hits;
          auto it = replies.find(r.Target());
          return it == replies.end() ? http::Response{.status = 404, .headers = {}, .body = "not found"} : it->second;
        },
        http::Options{});
    auto l = http::ListenTCP("127.0.0.1:0");
    // ASSERT_TRUE can only be used in a function that returns void, so the setup stands in Start
    // and not in a constructor.
    ASSERT_TRUE(l.has_value());
    server->Start(std::move(*l));
  }
  // Valid only after Start, because the port is chosen by the system when the listener is opened.
  std::string Url(const std::string& path) const { return "http://" + server->Addr() + path; }
  // Stopping here ends the requests while replies and hits, which the handler uses, still exist.
  ~ScriptedServer() {
    if (server) server->Stop();
  }
};

TEST(GenesisURLs, FailuresAreSwallowedAndTheFirstGoodOneIsInstalledAndWritten) {
  const params::ChainParams blank = BlankCoinbaseParams();
  GenesisJSON testnet = *decodeGenesisJSON(CompiledDocument(blank));
  testnet.Net = "testnet";
  // A valid document padded past the limit: cut, it no longer decodes.
  std::string big = CompiledDocument(blank);
  big.insert(1, "\"pad\": \"" + std::string(kMaxGenesisDocumentBytes, 'a') + "\",");
  // The good document in a form the file writer would not produce, so the written file shows
  // that the decoded record was written.
  const std::string good = nlohmann::json::parse(CompiledDocument(blank)).dump();

  ScriptedServer srv;
  srv.replies["/testnet"] = {.status = 200, .headers = {}, .body = encodeGenesisJSON(testnet)};
  srv.replies["/big"] = {.status = 200, .headers = {}, .body = big};
  srv.replies["/good"] = {.status = 200, .headers = {}, .body = good};
  srv.Start();

  auto notFound = fetchGenesisJSON(srv.Url("/missing"));
  ASSERT_FALSE(notFound.has_value());
  EXPECT_EQ(notFound.error().message(), "http 404");

  // A fetch only decodes. A document for another network arrives without an error and is refused
  // later, when it is installed.
  auto tn = fetchGenesisJSON(srv.Url("/testnet"));
  ASSERT_TRUE(tn.has_value());
  {
    Opened s("filekv");
    // The install lock is taken by the caller, as in the test of the shared lock below, and it
    // covers the call to the install function.
    MutexLock install(genesisInstallMu);
    auto st = initGenesisFromJSON(blank, s.ch(), &*tn);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "genesis net mismatch: want mainnet got testnet");
  }

  auto tooBig = fetchGenesisJSON(srv.Url("/big"));
  ASSERT_FALSE(tooBig.has_value());
  // A reply over the limit is cut and handed to the decoder, so the failure is a decoding error
  // and not the client's size error.
  EXPECT_FALSE(Is(tooBig.error(), httpclient::ErrReplyTooLarge)) << "the cut document should fail to decode";
  EXPECT_TRUE(tooBig.error().message().starts_with("genesis json:")) << tooBig.error().message();

  Opened s("rocksdb");
  // The URLs are tried in order: the blank one, the 404, the wrong network and the cut document
  // are passed over, and the last one is trimmed and installed. An early stop at any of these
  // failures would leave the result false.
  auto got = EnsureGenesis(blank, s.ch(), s.datadir,
                           {"  ", srv.Url("/missing"), srv.Url("/testnet"), srv.Url("/big"), " " + srv.Url("/good") + " "},
                           false);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(*got);
  EXPECT_EQ(hash::Hex32LE(s.Head()), params::kGenesisHashHex);
  // The server sent the compact form, so the indented text in the file proves that the decoded
  // record was encoded again.
  EXPECT_EQ(ReadAll(s.file()), CompiledDocument(blank));

  Opened none("filekv");
  auto nothing = EnsureGenesis(blank, none.ch(), none.datadir, {srv.Url("/missing"), srv.Url("/big")}, false);
  // When all URLs fail the result is false without an error, unlike a bad local file, whose error
  // is returned.
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(*nothing);
  EXPECT_FALSE(std::filesystem::exists(none.file()));
}

TEST(GenesisURLs, SilentServerEndsInTheExchangeTimeout) {
  // Listening without accepting: the kernel completes the connection and nothing ever answers.
  auto l = http::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  // The call returns only when the client's own time limit runs out, so that limit also sets how
  // long this test takes.
  auto got = fetchGenesisJSON("http://" + (*l)->Addr() + "/genesis.json");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), httpclient::ErrTimeout)) << got.error().message();
  (*l)->Close();
}

TEST(EnsureGenesis, TwoThreadsOnOneFreshStoreInstallOneBlock) {
  Opened s("rocksdb");
  const params::ChainParams& p = *s.oc.Params;
  // Each thread writes its own result, and both are read only after the joins, so they need no
  // lock.
  Result<bool> a = false, b = false;
  std::thread t1([&] { a = EnsureGenesis(p, s.ch(), s.datadir, {}, false); });
  std::thread t2([&] { b = EnsureGenesis(p, s.ch(), s.datadir, {}, false); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  // The thread that comes second finds the head already there and also reports true.
  EXPECT_TRUE(*a && *b);
  // Two installs would not show in the results above, so the stored blocks are counted.
  EXPECT_EQ(RawBlockCount(*s.oc.DB), 1u);
}

TEST(EnsureGenesis, WaitsForAnInstallUnderTheSharedLock) {
  // The dashboard's shape: head test and install under the install lock. EnsureGenesis started
  // meanwhile must wait for it and then find the head, so it never reaches its URL source.
  const params::ChainParams blank = BlankCoinbaseParams();
  ScriptedServer srv;
  srv.replies["/good"] = {.status = 200, .headers = {}, .body = CompiledDocument(blank)};
  srv.Start();
  Opened s("rocksdb");
  Result<bool> got = false;
  // Declared outside the block so that the join comes after the lock is released. Joining inside
  // would wait forever, since the thread itself waits for that lock.
  std::thread node;
  {
    // The lock is taken before the thread is started, so EnsureGenesis cannot get ahead of the
    // install.
    MutexLock install(genesisInstallMu);
    node = std::thread([&] { got = EnsureGenesis(blank, s.ch(), s.datadir, {srv.Url("/good")}, false); });
    // Give a thread that skipped the lock every chance to reach the server (a bounded wait, not
    // a measurement: with the lock no request ever comes).
    for (int i = 0; i < 50 && srv.hits.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The coinbase is passed as an argument because the record's own is blank. The install runs
    // under the lock taken above.
    ASSERT_TRUE(initGenesisFromFields(blank, s.ch(), blank.GenesisTime, blank.GenesisBits, blank.GenesisNonce, kHex)
                    .has_value());
  }
  node.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(*got);
  // No request means that the head was tested after the lock was obtained. A test made only before
  // it would have seen an empty chain and gone on to the URL.
  EXPECT_EQ(srv.hits.load(), 0);
  // The waiting call did not install anything itself, so it writes no file either.
  EXPECT_FALSE(std::filesystem::exists(s.file()));
}

TEST(InitOnChain, BlankCoinbaseEverywhereStops) {
  Opened s("filekv");
  const params::ChainParams blank = BlankCoinbaseParams();
  // An option of spaces counts as blank, and so does the compiled coinbase, so there is nothing to
  // build a block from.
  auto got = initOnChain(blank, *s.ch(), s.oc.Path, 0, 0, 0, "   ");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "missing -coinbase and params.GenesisCoinbaseTxHex is empty");
}

// The calls within one test share one data directory, so a second Init meets what the first one
// left.
struct InitCommand : ::testing::Test {
  kwo::testing::TempDir dir;
  std::string datadir = dir / "d";
  cmdtest::RunResult Init(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"init", "-datadir", datadir};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunKwo(args);
  }
};

TEST_F(InitCommand, FreshDirectoryThenAlreadyInitialized) {
  const params::ChainParams p = params::Active("mainnet");
  auto r = Init();
  ASSERT_EQ(r.status, 0) << r.err;
  // The merkle root constant stands in for the coinbase txid too: in a block with a single
  // transaction the two are the same hash.
  const std::string want = "GENESIS INITIALIZED\nnet=mainnet db=" + datadir + "/mainnet/db\n" +
                           "genesis_hash(le)=" + std::string(params::kGenesisHashHex) + "\n" +
                           "merkle_root(le)=" + std::string(params::kGenesisMerkleRootHex) + "\n" +
                           "coinbase_txid(le)=" + std::string(params::kGenesisMerkleRootHex) + "\n" +
                           "time=1736640000 bits=0x1e0fffff nonce=212185\n";
  EXPECT_EQ(r.out, want);
  // Unlike EnsureGenesis, the init command fills the store without writing the JSON file.
  EXPECT_FALSE(std::filesystem::exists(datadir + "/mainnet/genesis.json"));
  EXPECT_TRUE(std::filesystem::exists(datadir + "/mainnet/db/rocksdb"));

  // A time of 5 would not give the compiled block, but the existing head ends the command first,
  // so the option has no effect and the status is 0.
  auto again = Init({"-time", "5"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "db already initialized: head=" + std::string(params::kGenesisHashHex) + " height=0\n");
}

TEST_F(InitCommand, FieldOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // standard error, exactly
  } cases[] = {
      // 2^32 cuts to 0: the compiled time; the compiled hex in upper case gives the same block.
      {{"-time", "4294967296", "-db-backend", "filekv"}, 0, ""},
      {{"-coinbase", Upper(kHex), "-db-backend", "filekv"}, 0, ""},
      // A changed time with -nonce 5: no search.
      {{"-time", "1736640001", "-nonce", "5"}, 2, "genesis pow invalid: insufficient work\n"},
      // A changed time with -nonce 0: the search finds a nonce, and the chain refuses a genesis
      // block other than its own (so the search ran instead of stopping on the proof of work).
      {{"-time", "1736640001"}, 2, "genesis header mismatch\n"},
      {{"-coinbase", kHex + "00"}, 2, "coinbase tx has trailing bytes\n"},
      {{"-coinbase", TwoInputCoinbaseHex()}, 2, "provided tx is not coinbase\n"},
  };
  for (const auto& c : cases) {
    // Each case needs a directory of its own. In a store that already has a head, init would stop
    // before it looked at the options.
    kwo::testing::TempDir d;
    std::vector<std::string> args{"init", "-datadir", d / "x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunKwo(args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1];
    if (c.status == 0) {
      EXPECT_NE(r.out.find("genesis_hash(le)=" + std::string(params::kGenesisHashHex) + "\n"), std::string::npos);
      // Both successful cases must end with the compiled nonce. For the upper case hex that is
      // also the nonce a search would find, since 212185 is the first one that passes for these
      // fields.
      EXPECT_NE(r.out.find("time=1736640000 bits=0x1e0fffff nonce=212185\n"), std::string::npos);
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(InitCommand, ChainThatCannotBeOpenedExitsOne) {
  auto bad = Init({"-db-backend", "nosuch"});
  // Status 1 stands for a chain that could not be opened, reported on standard output. Refused
  // fields give status 2 and write to standard error, as the cases above show.
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.out.starts_with("openChain error: ")) << bad.out;

  // The data directory held by this process: the lock report, also exit 1.
  OpenedChain held = openChain("mainnet", datadir, "rocksdb", 8, "fast", "");
  ASSERT_TRUE(held.ok()) << held.err->message();
  // The command runs as a separate process while held keeps the directory open here, so held has
  // to stay alive until this call returns.
  auto locked = Init();
  EXPECT_EQ(locked.status, 1);
  EXPECT_TRUE(locked.out.starts_with("datadir is locked: " + datadir + "\n")) << locked.out;
}

}  // namespace
}  // namespace kwo::cmd
