// Miner heartbeat bodies through decoding, the key XML, the signature's base64 and the signing
// payload, with token mode off: any body is refused or checked without a crash. The presented key
// is checked both as untrusted and as trusted, so the RSA verification itself meets odd keys and
// signatures too.
#include <string>
#include <vector>

#include "fuzz.h"
#include "product/web/miner_keys.h"
#include "product/web/node_map.h"

using namespace kwo;
namespace web = kwo::product::web;

namespace {

std::vector<std::string> splitBars(const std::string& s) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == '|') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

bool fourDecimals(const std::string& s) {
  const size_t dot = s.find('.');
  return dot != std::string::npos && s.size() - dot - 1 == 4 && s.find_first_not_of("-0123456789.") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  auto req = web::decodeGylMinerHeartbeat(body);
  if (!req) return 0;
  FUZZ_CHECK(size <= web::kGylMaxHeartbeatBody);

  // The numeric fields keep their form whatever the texts hold.
  web::GylMinerHeartbeatRequest numbers;
  numbers.lat = req->lat;
  numbers.lon = req->lon;
  numbers.blockHeight = req->blockHeight;
  numbers.signedAtUnix = req->signedAtUnix;
  const std::vector<std::string> fields = splitBars(web::gylMinerHeartbeatSigningPayload(numbers));
  FUZZ_CHECK(fields.size() == 11);
  FUZZ_CHECK(fourDecimals(fields[4]) && fourDecimals(fields[5]));
  FUZZ_CHECK(fields[6] == std::to_string(req->blockHeight));

  const int64_t now = req->signedAtUnix;  // inside the window, so the later checks are reached
  Status untrusted = web::verifyGylMinerHeartbeatSignature(*req, now, {});
  FUZZ_CHECK(!untrusted);
  auto key = web::parseRSAXMLPublicKey(req->publicKeyXML);
  if (key) {
    FUZZ_CHECK(key->modulus.size() <= req->publicKeyXML.size());
    FUZZ_CHECK(key->exponent >= 3);
    (void)web::verifyGylMinerHeartbeatSignature(*req, now, {*key});
  }
  return 0;
}
