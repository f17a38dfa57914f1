// The rollout inventory as seed-rollout-check reads it: a decoded inventory names a trimmed,
// non-empty network, and its trusted keys either all decode to Dilithium2 public keys or the list
// is refused. Nothing here touches the network.
#include "base/strings.h"
#include "cmd/kwo/rollout_cmds.h"
#include "crypto/signature.h"
#include "fuzz.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto inv = cmd::decodeOperatorInventory(fuzz::Text(data, size));
  if (!inv) return 0;
  FUZZ_CHECK(!inv->Network.empty() && TrimSpace(inv->Network) == inv->Network);
  auto keys = cmd::parsePubKeyList(inv->TrustedPubKeys);
  if (keys) {
    FUZZ_CHECK(!keys->empty());
    for (const auto& k : *keys) FUZZ_CHECK(k.size() == crypto::kDilithium2PubKeyBytes);
  }
  // A report over the inventory's own texts renders whatever they hold.
  cmd::rolloutCheckReport r;
  r.Network = inv->Network;
  r.Status = "fail";
  for (const auto& op : inv->Operators) {
    cmd::operatorProbeReport o;
    o.Name = op.Name;
    o.Region = op.Region;
    o.Addresses = op.Addresses;
    r.Operators.push_back(o);
  }
  for (const auto& u : inv->ManifestURLs) r.Manifests.push_back(cmd::manifestProbeReport{u, false, 0, false, 0, "", "", {}, ""});
  FUZZ_CHECK(!cmd::renderRolloutMarkdown(r).empty());
  (void)r.ToJSON().dump();
  return 0;
}
