/*
 * Builds the wallet page by filling numbered gaps in a fixed HTML document. The document is cut
 * once at its marker slots; each page then alternates a piece with the marker of the same
 * position, escaped for the place it lands in, and receives a block of meta elements if it has
 * none yet. The pieces are views shared by all requests, so the document's text must live as long
 * as the process. The order of the markers and the order of the slots form one contract and have
 * to change together.
 */
#include "product/web/wallet_page.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "product/web/answer.h"
#include "product/web/console_page.h"

namespace kwo::product::web {
namespace {

// Number of leading markers that land in the HTML comment. Index 29 is the last of them and index
// 30 the first script constant, so adding a footer marker means raising this number too.
constexpr size_t kFooterMarkers = 30;

// The document split at its marker slots, once: the fixed pieces never change while the process runs.
const std::vector<std::string_view>& fixedPieces() {
  // A function-local static is initialised once even when several threads arrive together; after
  // that the pieces are only read.
  static const std::vector<std::string_view> pieces = [] {
    std::vector<std::string_view> out;
    std::string_view doc = walletPageDocument();
    // Each round stores the text before the next slot and drops it together with the slot. With #
    // as the slot, "a#b#c" yields a and b here, and c is left as the tail. A slot at the very
    // start yields an empty piece.
    for (size_t at; (at = doc.find(kWalletPageMarkerSlot)) != std::string_view::npos;) {
      out.push_back(doc.substr(0, at));
      doc.remove_prefix(at + kWalletPageMarkerSlot.size());
    }
    // The tail is stored even when empty, so there is always one piece more than there are slots:
    // 40 slots give 41 pieces.
    out.push_back(doc);
    // The page builder relies on this count: with too few pieces it would read past the end of the
    // vector, with too many it would drop the text between the last marker and the tail.
    if (out.size() != walletPageMarkers().size() + 1) {
      // A build-time fault of web/wallet/page.html, never a run-time condition.
      std::fprintf(stderr, "wallet page: %zu marker slots, want %zu\n", out.size() - 1, walletPageMarkers().size());
      std::abort();
    }
    return out;
  }();
  return pieces;
}

void appendHex4(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xf]);
}

}  // namespace

// Entry i fills slot i, so the order is fixed by the page. Some markers stand here twice because
// they appear in both the comment and the script. Removing a line without changing the size would
// shift the later entries and leave an empty one at the end, which the slot count would not
// reveal.
const std::array<std::string_view, 40>& walletPageMarkers() {
  static constexpr std::array<std::string_view, 40> kMarkers = {
      // Footer comment, first ten.
      "KWO_R1C18_CONSUMER_WALLET_LITE=1",
      "KWO_R1C19_WALLET_VAULT_ONBOARDING=1",
      "KWO_R1C19G_COMPANION_ZIP_INSTALLER=1",
      "KWO_R1C19H_HIDE_PUBLIC_DEBUG_MARKERS=1",
      "KWO_R1C19I_NEW_WALLET_MULTI_VAULT=1",
      "KWO_R1C19I_WALLET_BALANCE_SCAN=1",
      "KWO_R1C19I_CHAIN_RECORDS_QUERY=1",
      "KWO_CURRENT_RELEASE_DASHBOARD_LIVE_BALANCE_RECORDS_R1CQ=1",
      "KWO_CURRENT_RELEASE_DASHBOARD_AGGREGATE_LOCAL_BALANCE_R1CS=1",
      "KWO_CURRENT_RELEASE_WALLET_LITE_BALANCE_BRIDGE_R1CT=1",
      // Footer comment, after the fixed run.
      "KWO_R1C19J_LOGIN_BALANCE_WITHOUT_COMPANION=1",
      "KWO_R1C19J_COMPANION_COMPATIBILITY_MATRIX=1",
      "KWO_R1C19J_BALANCE_STATE_CLASSIFIER=1",
      "KWO_R1C19J_TRANSFER_SIGN_COMPAT=1",
      "KWO_R1C19K_LATEST_COMPANION_REQUIRED=1",
      "KWO_R1C19K_ARCHIVED_COMPANION_OPTIONAL_UPDATE=1",
      "KWO_R1C22H2_SOP_RPC_GATE_DEPLOYFIX=1",
      "KWO_R1C22H4_COMPANION_HEALTH_MARKER_OBRINFIX=1",
      "KWO_R1C22R1C_RECEIVER_DECRYPTABILITY_GUARD=1",
      "KWO_R1C22R1C_OBSERVED_INCOMING_NOT_SPENDABLE=1",
      "KWO_R1C22R1CB_COMPANION_LATEST_GATE_ALIGN=1",
      "KWO_R1C19K_SHOW_MNEMONIC_WITH_PASSWORD=1",
      "KWO_R1C19K_BALANCE_SCAN_ARCHIVED_FALLBACK=1",
      "KWO_R1C19K_FULL_ADDRESS_CLIPBOARD=1",
      "KWO_R1C19K_GYL_MINER_OBRIN_COPY_REMOVED=1",
      "KWO_R1C19L_NATIVE_PAYLOAD_SHAPE_DIAG=1",
      "KWO_R1C19L_PUBLIC_INPUT_HASH_COMPARE=1",
      "KWO_R1C19L_CANONICAL_FFI_PRECHECK=1",
      "KWO_R1C19L_NATIVE_STATUS_BRANCH_DETAIL=1",
      "KWO_R1C19L_NATIVE_ARTIFACT_CODEC_FALLBACK=1",
      // The script's first constants: the companion marker and release the page requires, then
      // the release markers the page reports.
      "KWO_R1C18_CONSUMER_WALLET_LITE=1",
      "kwoR1-solvane-halvern-xolun",
      "KWO_R1C22H2_SOP_RPC_GATE_DEPLOYFIX=1",
      "KWO_R1C22H4_COMPANION_HEALTH_MARKER_OBRINFIX=1",
      "KWO_R1C22R1C_RECEIVER_DECRYPTABILITY_GUARD=1",
      "KWO_R1C22R1C_OBSERVED_INCOMING_NOT_SPENDABLE=1",
      "KWO_R1C22R1CB_COMPANION_LATEST_GATE_ALIGN=1",
      "KWO_CURRENT_RELEASE_DASHBOARD_LIVE_BALANCE_RECORDS_R1CQ=1",
      "KWO_CURRENT_RELEASE_DASHBOARD_AGGREGATE_LOCAL_BALANCE_R1CS=1",
      "KWO_CURRENT_RELEASE_WALLET_LITE_BALANCE_BRIDGE_R1CT=1",
  };
  return kMarkers;
}

std::string_view walletPageMetaBlock() {
  // The line break in front of the first meta element is the one before the page's own "</head>".
  static constexpr std::string_view kBlock =
      "<meta name=\"kwoR1C22h4-version\" content=\"kwoR1-solvane-halvern-xolun\" />\n"
      "<meta name=\"kwoR1C22h4-marker\" content=\"KWO_R1C22H4_COMPANION_HEALTH_MARKER_OBRINFIX=1\" />\n"
      "<meta name=\"kwoR1C22b-marker\" content=\"KWO_R1C21C_PRIVACY_RING64_SIZE_PROFILE=1\" />\n"
      "<meta name=\"kwoR1C21c-rawtx\" content=\"KWO_R1C21C_RAWTX_B64_SUBMIT=1\" />\n"
      "<!-- KWO_R1C22B_ARCHIVED_MARKERS_ADVANCED_ONLY=1 -->\n"
      "<!-- KWO_R1C22B_HIDDEN_VECTOR_IPA_MINWIRE=1 -->\n"
      "<!-- KWO_R1C22H4_COMPANION_HEALTH_MARKER_OBRINFIX=1 -->\n"
      "<!-- KWO_R1C22R1C_RECEIVER_DECRYPTABILITY_GUARD=1 -->\n"
      "<!-- KWO_R1C22R1C_OBSERVED_INCOMING_NOT_SPENDABLE=1 -->\n"
      "<!-- KWO_R1C22R1CB_COMPANION_LATEST_GATE_ALIGN=1 -->\n"
      "</head>";
  // Stops the build when the block's length changes, so a deliberate edit has to update the number
  // as well.
  static_assert(kBlock.size() == 647);
  return kBlock;
}

// Escapes text for a script string in either kind of quotes; the caller supplies the quotes. Bytes
// from 0x80 upwards pass unchanged apart from the two line separators.
std::string scriptStringEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed; without the cast 0xe2 would be negative and be taken for a control
    // character.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // No "</script" or "<!--" can form, and the text stays plain inside markup.
      case '<': case '>': case '&': appendHex4(out, c); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          appendHex4(out, c);
        } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
          // U+2028 and U+2029 end a line in older script engines.
          appendHex4(out, static_cast<unsigned char>(s[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
          // Skips the second and third byte of the sequence; the loop's own step moves past the
          // first.
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string consumerWalletLiteHTMLR1C18() {
  const auto& pieces = fixedPieces();
  const auto& markers = walletPageMarkers();
  std::string page;
  page.reserve(walletPageDocument().size() + 4096);
  for (size_t i = 0; i < markers.size(); ++i) {
    page.append(pieces[i]);
    // The same text needs different escaping in the two places: entities in the HTML comment,
    // backslash escapes in the script, where entities would not be decoded.
    page.append(i < kFooterMarkers ? htmlEscape(markers[i]) : scriptStringEscape(markers[i]));
  }
  page.append(pieces.back());
  // This marker is not among the forty, so finding it means the fixed document already carries it
  // and the block must not be added twice. The block ends in its own closing head tag, which makes
  // up for the one it replaces. A page without that tag stays as it is.
  if (page.find("KWO_R1C21C_PRIVACY_RING64_SIZE_PROFILE=1") == std::string::npos) {
    if (const size_t head = page.find("</head>"); head != std::string::npos)
      page.replace(head, std::string_view("</head>").size(), walletPageMetaBlock());
  }
  return page;
}

http::Response handleConsumerWalletLitePage(Front&, http::Request& r) {
  http::Response w;
  setDashboardSecurityHeaders(w, r);
  setNoStoreHeaders(w);
  setHeader(w, "X-KWO-Wallet-UI-Version", "KWO_R1C2U_WALLET_ACTIONABLE_MULTICHAIN_ADDRESSBOOK=1");
  setHeader(w, "X-KWO-R1C2Q-Resilient-Public-Payload-Verify", "KWO_R1C2Q_RESILIENT_PUBLIC_PAYLOAD_VERIFY=1");
  setHeader(w, "X-KWO-R1C2R-Human-Readable-Tx-Preview-Risk-Shield", "KWO_R1C2R_HUMAN_READABLE_TX_PREVIEW_RISK_SHIELD=1");
  setHeader(w, "X-KWO-R1C2T-Unified-Portfolio-Security-Center", "KWO_R1C2T_UNIFIED_PORTFOLIO_SECURITY_CENTER=1");
  setHeader(w, "X-KWO-R1C2U-Wallet-Actionable-Multichain-Addressbook",
            "KWO_R1C2U_WALLET_ACTIONABLE_MULTICHAIN_ADDRESSBOOK=1");
  const std::string& method = r.Method();
  // The method is tested before the path, so a POST to an unknown path gets 405, not 404.
  if (method != "GET" && method != "HEAD") {
    writeErr(w, 405, "method not allowed");
    return w;
  }
  const std::string path = r.Path();
  // The slash in the prefix matters: "/wallet/login" passes, "/walletx" gets 404.
  if (path != "/wallet" && !path.starts_with("/wallet/")) {
    writeErr(w, 404, "not found");
    return w;
  }
  setHeader(w, "Content-Type", "text/html; charset=utf-8");
  w.status = 200;
  // HEAD carries the content type as GET does, but the page is not built for it.
  if (method == "HEAD") return w;
  w.body = consumerWalletLiteHTMLR1C18();
  return w;
}

}  // namespace kwo::product::web
