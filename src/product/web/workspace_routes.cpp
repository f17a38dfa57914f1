// The console's workspace routes: the API key bound to a console session, and the workspace file
// that carries a fresh key of the merchant under a password from one browser to another.
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "product/service/request_body.h"
#include "product/store/workspace_export.h"
#include "product/web/answer.h"
#include "product/web/auth.h"
#include "product/web/console_page.h"
#include "product/web/field_limits.h"
#include "product/web/front.h"
#include "product/web/security_common.h"

namespace kwo::product::web {

namespace {

constexpr std::string_view kExportKeyLabel = "workspace-export";

// "workspace-export", or "workspace-export: <label>", so the keys exports made can be found and
// revoked among the merchant's API keys.
std::string exportKeyLabel(std::string_view requestLabel) {
  const std::string_view label = TrimSpace(requestLabel);
  if (label.empty()) return std::string(kExportKeyLabel);
  return std::string(kExportKeyLabel) + ": " + std::string(label);
}

struct ImportRequest {
  std::string password;
  std::optional<store::WorkspaceExportFile> file;  // none when the member is absent or null
};

Result<ImportRequest> decodeImport(http::Request& r) {
  const nlohmann::json o = KWO_TRY(readBodyObject(r));
  ImportRequest q;
  auto pw = service::StringMember(o, "password");
  if (!pw) return Fail(service::ErrBadJSON);
  q.password = std::move(*pw);
  auto it = o.find("workspace_export");
  if (it == o.end() || it->is_null()) return q;
  if (!it->is_object()) return Fail(service::ErrBadJSON);
  auto file = store::ParseWorkspaceExportFile(it->dump());
  if (!file) return Fail(service::ErrBadJSON);
  q.file = std::move(*file);
  return q;
}

// The console session of a workspace request, or 401 written.
std::optional<AuthContext> workspaceSession(Front& f, http::Response& w, const http::Request& r) {
  auto ac = f.sessionFromRequest(r);
  if (!ac || !*ac) {
    writeErr(w, 401, "dashboard not authorized");
    return std::nullopt;
  }
  return std::move(**ac);
}

}  // namespace

void Front::handleDashboardWorkspace(http::Response& w, http::Request& r) {
  auto ac = workspaceSession(*this, w, r);
  if (!ac) return;
  auto& st = svc_.Store();
  const std::string& method = r.Method();
  if (method == "GET") {
    auto keys = st.ListAPIKeys(ac->Merchant.ID);
    const bool any = keys && !keys->empty();  // a failed read shows no key
    store::PublicValue::Map m;
    m["loaded"] = flagValue(true);
    m["merchant_id"] = textValue(ac->Merchant.ID);
    m["merchant_name"] = textValue(ac->Merchant.Name);
    m["masked_prefix"] = textValue(any ? maskedWorkspaceKey(keys->front().Prefix) : "");
    m["workspace_filename"] = textValue(store::suggestedWorkspaceExportFilename(&ac->Merchant, ""));
    return writeJSON(w, 200, store::PublicValue::Of(std::move(m)));
  }
  if (method == "DELETE") {
    setDashboardWorkspaceKey(ac->Token, "");
    return writeJSON(w, 200, okValue());
  }
  if (method != "POST") return writeErr(w, 405, "method not allowed");
  auto body = readTextMembers(r, {"api_key"});
  if (!body) return writeErr(w, 400, "bad json");
  const std::string key(TrimSpace((*body)[0]));
  if (key.empty()) return writeErr(w, 400, "api_key required");
  auto got = st.AuthenticateAPIKey(key);
  if (!got) return writeErr(w, 500, got.error().message());
  if (!*got) return writeErr(w, 401, "invalid workspace api key");
  // A console session works for its own merchant only; another merchant's key would make this
  // console act for that merchant.
  if ((*got)->merchant.ID != ac->Merchant.ID) return writeErr(w, 403, "workspace api key belongs to another merchant");
  setDashboardWorkspaceKey(ac->Token, key);
  store::PublicValue::Map m;
  m["ok"] = flagValue(true);
  m["merchant_id"] = textValue((*got)->merchant.ID);
  m["masked_prefix"] = textValue(maskedWorkspaceKey(key));
  writeJSON(w, 200, store::PublicValue::Of(std::move(m)));
}

void Front::handleDashboardWorkspaceExport(http::Response& w, http::Request& r) {
  auto ac = workspaceSession(*this, w, r);
  if (!ac) return;
  if (r.Method() != "POST") return writeErr(w, 405, "method not allowed");
  // The file carries a new API key of the merchant: only a user who may make keys, and only
  // shortly after proving the password again.
  if (!hasPermission(&ac->User, "apikey.manage")) return writeErr(w, 403, "insufficient permission");
  if (!requireRecentAuth(w, r, kDefaultStepUpAge)) return;
  auto body = readTextMembers(r, {"password", "label"});
  if (!body) return writeErr(w, 400, "bad json");
  const std::string& password = (*body)[0];
  const std::string& label = (*body)[1];
  if (auto problem = textFieldProblem({{"label", TrimSpace(label), kMaxLabelChars}})) return writeErr(w, 400, *problem);
  auto& st = svc_.Store();
  if (auto keys = st.ListAPIKeys(ac->Merchant.ID); !keys) return writeErr(w, 500, keys.error().message());
  auto wallets = st.ListWallets(ac->Merchant.ID);
  if (!wallets) return writeErr(w, 500, wallets.error().message());
  const store::Time n = now();
  const store::APIKey k = newKey(ac->Merchant.ID, exportKeyLabel(label), n);
  // The file first: a refused password must leave no key behind that no file carries.
  auto file = store::buildWorkspaceExportFile(k.Plaintext, &ac->Merchant, *wallets, password, label);
  if (!file) return writeErr(w, 400, file.error().message());
  if (auto s = st.CreateAPIKey(k); !s) return writeErr(w, 500, s.error().message());
  storeNewKeyPolicy(st, k.ID, "", "", n);
  json::Value details = json::Value::object();
  details["label"] = k.Label;
  auditFromRequest(r, &*ac, "apikey", "create", "ok", "apikey", k.ID, &details);
  store::PublicValue::Map m;
  m["ok"] = flagValue(true);
  m["merchant_id"] = textValue(ac->Merchant.ID);
  m["merchant_name"] = textValue(ac->Merchant.Name);
  m["filename"] = textValue(store::suggestedWorkspaceExportFilename(&ac->Merchant, label));
  m["workspace_export"] = store::PublicValue::Record(store::WorkspaceExportFileJSON(*file));
  writeJSON(w, 200, store::PublicValue::Of(std::move(m)));
}

void Front::handleDashboardWorkspaceImport(http::Response& w, http::Request& r) {
  auto ac = workspaceSession(*this, w, r);
  if (!ac) return;
  if (r.Method() != "POST") return writeErr(w, 405, "method not allowed");
  auto req = decodeImport(r);
  if (!req) return writeErr(w, 400, "bad json");
  auto opened = store::decryptWorkspaceExportFile(req->file ? &*req->file : nullptr, req->password);
  if (!opened) return writeErr(w, 400, opened.error().message());
  auto got = svc_.Store().AuthenticateAPIKey(opened->APIKey);
  if (!got) return writeErr(w, 500, got.error().message());
  if (!*got) return writeErr(w, 401, "workspace api key in file is no longer valid");
  if ((*got)->merchant.ID != ac->Merchant.ID) return writeErr(w, 403, "workspace api key belongs to another merchant");
  setDashboardWorkspaceKey(ac->Token, opened->APIKey);
  store::PublicValue::Map m;
  m["ok"] = flagValue(true);
  m["merchant_id"] = textValue((*got)->merchant.ID);
  m["merchant_name"] = textValue((*got)->merchant.Name);
  m["masked_prefix"] = textValue(maskedWorkspaceKey(opened->APIKey));
  m["wallet_count"] = store::PublicValue::Scalar(json::Value(static_cast<int64_t>(opened->Wallets.size())));
  m["workspace_filename"] = textValue(store::suggestedWorkspaceExportFilename(&(*got)->merchant, req->file->Label));
  writeJSON(w, 200, store::PublicValue::Of(std::move(m)));
}

}  // namespace kwo::product::web
