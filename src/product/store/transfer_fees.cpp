// The fee samples of the merchant's fee statistics.
#include "product/store/store.h"

namespace kwo::product::store {

Result<std::vector<uint64_t>> Store::ListTransferFeeSamples(std::string_view merchantID) {
  ConnRef c = conn();
  // Fees are kept as the signed integer with the same bits, so a fee of 2^63 and above reads
  // negative in SQL: "not 0" is the unsigned "above 0".
  sqlite::Statement st = KWO_TRY(
      c->Cached("SELECT fee FROM transfers WHERE merchant_id = ?1 AND fee <> 0 "
                "AND state IN ('confirmed', 'pending', 'sending')"));
  st.Bind(1, merchantID);
  std::vector<uint64_t> fees;
  while (KWO_TRY(st.Step())) fees.push_back(st.ColumnU64(0));
  return fees;
}

}  // namespace kwo::product::store
