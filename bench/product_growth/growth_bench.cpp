// How the merchant store grows while a workspace sits idle, on a hand-driven clock: 24 simulated
// hours in which one API key is polled every second ("GET /api/v1/me" through the whole front, from
// one client address), an unknown path is asked for every ten seconds (each time from a new
// address), and every ten seconds the runtime pass and the webhook pass run as the two loops would,
// with one partly paid intent of the older kind (no pooled address) open all day and no node to
// reach. After each simulated hour the program notes the rows of every table, the database file
// and its write-ahead log; the figures printed on standard error are the growth per idle hour
// after the second hour (by then the hourly pruning has removed the first hour's expired rate
// buckets, so what still grows is what no pruning bounds). Measured only; nothing passes or fails.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/context.h"
#include "base/timefmt.h"
#include "http/server.h"
#include "net/conn.h"
#include "product/service/service.h"
#include "product/store/ids.h"
#include "product/web/front.h"
#include "wallet/store/store.h"

namespace kwo::product::web {
namespace {

namespace fs = std::filesystem;

struct Sizes {
  std::map<std::string, int64_t> rows;
  int64_t dbBytes = 0;
  int64_t walBytes = 0;
};

// Rows of every table, read through a connection of its own (table names come from the schema).
Sizes measure(const fs::path& db) {
  Sizes s;
  std::error_code ec;
  s.dbBytes = int64_t(fs::file_size(db, ec));
  s.walBytes = fs::exists(db.string() + "-wal") ? int64_t(fs::file_size(db.string() + "-wal", ec)) : 0;
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(c);
    return s;
  }
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1, &st, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  for (const std::string& t : tables) {
    const std::string sql = "SELECT COUNT(*) FROM \"" + t + "\"";
    if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      s.rows[t] = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return s;
}

std::string serve(const http::Handler& handler, const std::string& request, uint64_t n) {
  const std::string peer = "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
                           std::to_string(n & 255) + ":1";
  auto conn = std::make_shared<net::BufferConn>(
      ByteSpan(reinterpret_cast<const uint8_t*>(request.data()), request.size()), peer);
  http::ServeConn(conn, handler, http::Options{});
  const Bytes& out = conn->Written();
  return std::string(reinterpret_cast<const char*>(out.data()), std::min<size_t>(out.size(), 12));
}

void BM_IdleDayStoreGrowth(benchmark::State& state) {
  console::SetSinkForTest([](const std::string&) {});
  std::string tmpl = (fs::temp_directory_path() / "kwo-growth-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const fs::path dir = tmpl;
  ManualClock clock(std::chrono::system_clock::from_time_t(1780000000));
  service::Config cfg;
  cfg.DBPath = (dir / "merchantd.sqlite").string();
  cfg.WalletsRoot = (dir / "wallets").string();
  cfg.DataEncryptionKey = std::string(64, 'd');
  cfg.RPCURL = "http://127.0.0.1:1";  // no node: every node call fails at once
  cfg.RPCTimeout = std::chrono::seconds(1);
  cfg.clock = &clock;
  std::string error;
  Sizes first, last;
  int hours = 0;
  for (auto _ : state) {
    auto made = service::NewService(cfg);
    if (!made) {
      error = made.error().message();
      break;
    }
    service::Service& svc = **made;
    auto boot = svc.RegisterMerchant({"Shop", ""});
    if (!boot) {
      error = boot.error().message();
      break;
    }
    const std::string m = boot->Merchant.ID;
    // A wallet record and an intent at its address, as an earlier version made them, with a
    // first partial payment credited.
    service::CreateWalletRequest wr;
    wr.Mode = "create";
    auto w = svc.CreateWallet(m, wr);
    if (!w) {
      error = w.error().message();
      break;
    }
    store::PaymentIntent pi;
    pi.ID = store::newID("pi");
    {
      sqlite3* c = nullptr;
      sqlite3_open(cfg.DBPath.c_str(), &c);
      sqlite3_busy_timeout(c, 5000);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(c,
                         "INSERT INTO payment_intents (id, merchant_id, wallet_id, address, amount, currency, "
                         "order_ref, state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 500000000, 'KWO', "
                         "'legacy-1', 'awaiting_payment', ?5, ?5)",
                         -1, &st, nullptr);
      sqlite3_bind_text(st, 1, pi.ID.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, m.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, w->Wallet.ID.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 4, w->Wallet.Address.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 5, clock.UnixSeconds());
      if (sqlite3_step(st) != SQLITE_DONE) error = sqlite3_errmsg(c);
      sqlite3_finalize(st);
      sqlite3_close(c);
    }
    if (!error.empty()) break;
    if (auto stored = svc.Store().GetPaymentIntent(pi.ID); stored && *stored) {
      wallet::store::OwnedOutput part;
      part.GIDX = 7;
      part.TxID.fill(0x17);
      part.Amount = 200000000;
      (void)svc.Store().RecordPaymentOutputCredits(&**stored, std::span(&part, 1));
    }

    Front front(svc);
    const http::Handler handler = front.Handler();
    const std::string poll =
        "GET /api/v1/me HTTP/1.1\r\nHost: shop.example\r\nX-API-Key: " + boot->APIKey.Plaintext + "\r\n\r\n";
    const Context ctx = Context::Background();
    uint64_t n = 0;
    for (hours = 0; hours < 24; ++hours) {
      for (int s = 0; s < 3600; ++s) {
        clock.Advance(std::chrono::seconds(1));
        // The merchant's one client polls from one address; unknown paths come from everywhere.
        if (serve(handler, poll, 0) != "HTTP/1.1 200") error = "a poll was not answered 200";
        if (s % 10 == 0) {
          ++n;
          (void)serve(handler, "GET /no-such-page-" + std::to_string(n) + " HTTP/1.1\r\nHost: shop.example\r\n\r\n", n);
          svc.processCommercialRuntimePass(ctx);
          svc.processWebhookOutbox(ctx);
        }
      }
      const Sizes now = measure(cfg.DBPath);
      if (hours == 1) first = now;
      last = now;
    }
    (void)svc.Close();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  console::SetSinkForTest(nullptr);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const double idle = hours > 2 ? hours - 2 : 1;
  std::fprintf(stderr, "growth per idle hour over hours 3..%d (rows; table: after hour 2 -> after hour %d):\n", hours,
               hours);
  for (const auto& [table, rows] : last.rows) {
    const int64_t before = first.rows.count(table) ? first.rows.at(table) : 0;
    if (rows == 0 && before == 0) continue;
    std::fprintf(stderr, "  %-36s %8lld -> %8lld  (%+.2f/h)\n", table.c_str(), static_cast<long long>(before),
                 static_cast<long long>(rows), double(rows - before) / idle);
  }
  std::fprintf(stderr, "  database file %lld -> %lld bytes (%+.0f B/h); WAL %lld -> %lld bytes\n",
               static_cast<long long>(first.dbBytes), static_cast<long long>(last.dbBytes),
               double(last.dbBytes - first.dbBytes) / idle, static_cast<long long>(first.walBytes),
               static_cast<long long>(last.walBytes));
  state.counters["db_bytes_per_idle_hour"] = double(last.dbBytes - first.dbBytes) / idle;
  int64_t rowsFirst = 0, rowsLast = 0;
  for (const auto& [t, r] : first.rows) rowsFirst += r;
  for (const auto& [t, r] : last.rows) rowsLast += r;
  state.counters["rows_per_idle_hour"] = double(rowsLast - rowsFirst) / idle;
  state.counters["wal_bytes"] = double(last.walBytes);
}
BENCHMARK(BM_IdleDayStoreGrowth)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kwo::product::web
