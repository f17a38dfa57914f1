// Node reply bodies of getblockbyheight and estimatefee through their decoding into the public
// chain summary: any body is refused or yields statistics and candidates inside their ranges. The
// first byte picks the method; the rest is the body.
#include <chrono>
#include <cmath>

#include "fuzz.h"
#include "product/web/gyl_chain.h"
#include "rpcclient/client.h"

using namespace kwo;
namespace web = kwo::product::web;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool fee = (data[0] & 1) != 0;
  const std::string_view body = fuzz::Text(data + 1, size - 1);
  nlohmann::json result;
  if (!rpcclient::DecodeReply(body, &result)) return 0;

  std::vector<web::GylBlockSummary> blocks;
  web::GylFeeEstimate est;
  if (fee) {
    auto f = web::decodeGylFeeEstimate(result);
    if (!f) return 0;
    est = *f;
    FUZZ_CHECK(std::isfinite(est.congestionMult));
  } else {
    auto reply = web::decodeGylBlockReply(result);
    if (!reply) return 0;
    auto row = web::parseGylBlockRaw(reply->raw);
    web::GylBlockSummary b = row ? *row : web::gylMetadataOnly(reply->height, reply->hash, row.error());
    if (row) b.height = reply->height;
    blocks.push_back(b);
    blocks.push_back(b);
    web::linkGylBlocks(blocks);
  }
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const web::GylStats s = web::buildGylStats(12, "ab", blocks, est, now);
  FUZZ_CHECK(s.lastBlockAgeSec >= 0);
  FUZZ_CHECK(s.health == "degraded" || s.health == "healthy" || s.health == "watching" || s.health == "slow");
  for (const web::GylCandidate& c : web::buildGylCandidates(s)) {
    FUZZ_CHECK(c.progress >= 0 && c.progress <= 1);
    FUZZ_CHECK(c.txHint >= 1 && c.txHint <= 64);
  }
  (void)web::ToJSON(s).dump();
  return 0;
}
