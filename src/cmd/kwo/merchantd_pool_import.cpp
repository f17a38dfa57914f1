/*
 * Turns the text of an address-pool file into rows and adds those rows to the merchant store.
 * Parsing looks only at shape: four fields and a non-negative index, with each row keeping its
 * line number. The import then uses that number to report a bad address or a wallet of another
 * merchant, and it opens the transaction only after every row has passed.
 */
#include "cmd/kwo/merchantd_pool_import.h"

#include <charconv>

#include "addr/addr.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "params/params.h"

namespace kwo::cmd {
namespace {

// A run of separators counts as one, so an empty column vanishes: "m1,,addr,5" gives three fields,
// which the caller refuses. The views point into the caller's text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ',' || line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ',' && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

Result<std::vector<PoolImportRow>> ParsePoolImportFile(std::string_view text) {
  std::vector<PoolImportRow> rows;
  int lineNo = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline; npos + 1 would wrap to 0 and the loop would never end.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineNo;
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    const auto f = fields(line);
    if (f.size() != 4)
      return Fail(Sprintf("address pool file line %d: want merchant id, wallet id, address and derived index", lineNo));
    int64_t index = -1;
    const auto [end, ec] = std::from_chars(f[3].data(), f[3].data() + f[3].size(), index);
    // Requiring the whole field to be consumed refuses "12x"; a number beyond int64_t sets ec.
    if (ec != std::errc() || end != f[3].data() + f[3].size() || index < 0)
      return Fail(Sprintf("address pool file line %d: derived index %q is not a non-negative integer", lineNo,
                          std::string(f[3])));
    rows.push_back({lineNo, std::string(f[0]), std::string(f[1]), std::string(f[2]), index});
  }
  return rows;
}

Result<int64_t> ImportPoolRows(product::store::Store& st, const std::vector<PoolImportRow>& rows) {
  const params::ChainParams mainnet = KWO_TRY(params::FromString("mainnet"));
  for (const PoolImportRow& r : rows) {
    const addr::AddressInfo info = addr::InspectAddress(&mainnet, r.address);
    if (!info.OK)
      return Fail(Sprintf("address pool file line %d: %s is not a ring address: %s", r.line, r.address, info.Error));
    auto w = st.GetWallet(r.walletID);
    if (!w) return Fail(Sprintf("address pool file line %d: %s", r.line, w.error().message()));
    if (!*w || (*w)->MerchantID != r.merchantID)
      return Fail(Sprintf("address pool file line %d: wallet %s is not a wallet of merchant %s", r.line, r.walletID,
                          r.merchantID));
  }
  int64_t added = 0;
  // KWO_TRY inside the lambda returns from the lambda, so a failed row reaches WithTransaction as
  // an error status.
  KWO_TRY(st.WithTransaction([&]() -> Status {
    for (const PoolImportRow& r : rows) {
      const product::store::PoolAddress row{r.address, r.derivedIndex};
      added += KWO_TRY(st.AddAddressPoolRows(r.merchantID, r.walletID, std::span(&row, 1)));
    }
    return Ok();
  }));
  return added;
}

}  // namespace kwo::cmd
