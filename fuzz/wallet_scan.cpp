// The wallet's readers of other people's transactions: the classic envelope's public key of each
// output, and the spent-key-image scan of a transaction's membership-proof blobs. The input is a
// privacy transaction; it also serves as one output's envelope.
#include "fuzz.h"
#include "wallet/scan/scan.h"
#include "wire/xolun/native_tx.h"

using namespace kwo;

namespace {

class Marks : public wallet::scan::SpendMarker {
 public:
  size_t calls = 0;
  Result<int64_t> MarkKeyImageSpent(ByteSpan keyImage, const Hash32&, uint64_t) override {
    FUZZ_CHECK(keyImage.size() == 32);
    return int64_t(++calls % 2);
  }
};

void CheckEnvelope(const wire::TxOutXolunNative& out) {
  auto k = wallet::scan::ExtractTxPubKeyFromOutput(&out);
  if (k) {
    FUZZ_CHECK(out.ECDHInfo.size() > 32 && out.ECDHInfo[0] == wallet::scan::kClassicEnvelopeTag);
    FUZZ_CHECK(std::equal(k->begin(), k->end(), out.ECDHInfo.begin() + 1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in = fuzz::Input(data, size);
  wire::TxOutXolunNative raw;
  raw.ECDHInfo.assign(in.begin(), in.end());
  CheckEnvelope(raw);
  FUZZ_CHECK(!wallet::scan::ExtractTxPubKeyFromOutput(nullptr));

  auto d = wire::ParseXolunNativeTxV1(in);
  if (!d) return 0;
  for (const auto& out : d->Tx.Vout) CheckEnvelope(out);
  Marks marks;
  FUZZ_CHECK(wallet::scan::ScanSpent(&d->Tx, 812, &marks));
  size_t blobs = 0;
  for (const Bytes& b : d->Tx.XolunMembershipProofs) blobs += b.size() >= wallet::scan::kMembershipBlobMinBytes;
  FUZZ_CHECK(marks.calls == blobs);
  FUZZ_CHECK(wallet::scan::ScanSpent(&d->Tx, 812, nullptr));
  FUZZ_CHECK(wallet::scan::ScanSpent(nullptr, 812, &marks));
  return 0;
}
