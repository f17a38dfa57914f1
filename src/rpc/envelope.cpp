#include "rpc/envelope.h"

#include "base/json_read.h"

namespace kwo::rpc {

namespace {

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool StringOrNull(const nlohmann::json& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<RpcReq> ParseRequest(std::string_view body) {
  // The library skips a byte-order mark; a request starting with one is not JSON.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Read with the nesting limit: "params" is copied below and later walked by the methods.
  auto v = kwo::json::ReadBoundedOrDiscarded<nlohmann::json>(body);
  if (v.is_discarded()) return std::nullopt;
  RpcReq req;
  if (v.is_null()) return req;
  if (!v.is_object()) return std::nullopt;
  if (!StringOrNull(v, "jsonrpc", req.jsonrpc) || !StringOrNull(v, "method", req.method)) return std::nullopt;
  if (auto it = v.find("params"); it != v.end()) req.params = *it;
  if (auto id = kwo::json::RawMember(body, "id")) req.id = CompactRaw(*id);
  return req;
}

std::string CompactRaw(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!inString) {
      if (IsWs(c)) continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '\\' && i + 1 < raw.size()) {
      out += c;
      out += raw[++i];
    } else if (c == '"') {
      inString = false;
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void AppendResultHead(std::string* out, std::string_view id) {
  *out += R"({"jsonrpc":"2.0","id":)";
  *out += id.empty() ? std::string_view("null") : id;
  *out += R"(,"result":)";
}

std::string EncodeReply(std::string_view id, const json::Value* result, const RpcErr* err) {
  if (err == nullptr && result != nullptr) {
    std::string out;
    AppendResultHead(&out, id);
    out += json::Marshal(*result);
    out += kReplyTail;
    return out;
  }
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id.empty() ? std::string_view("null") : id;
  if (err != nullptr) {
    out += R"(,"error":{"code":)";
    out += std::to_string(err->code);
    out += R"(,"message":)";
    out += json::QuoteString(err->message);
    out += '}';
  }
  out += kReplyTail;
  return out;
}

}  // namespace kwo::rpc
