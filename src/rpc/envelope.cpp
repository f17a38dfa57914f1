#include "rpc/envelope.h"

#include "base/json_depth_guard.h"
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

// What a call without "params" needs of its text, read from the parser's events without building
// the tree (most of the cost of a small call): the kind of the top-level value and the last value
// of its "jsonrpc" and "method" members, which must be strings or null.
class CallScan {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  enum class Kind { None, Null, String, Object, Other };
  struct Member {
    Kind kind = Kind::None;
    std::string text;
  };

  bool null() { return value(Kind::Null); }
  bool boolean(bool) { return value(Kind::Other); }
  bool number_integer(number_integer_t) { return value(Kind::Other); }
  bool number_unsigned(number_unsigned_t) { return value(Kind::Other); }
  bool number_float(number_float_t, const string_t&) { return value(Kind::Other); }
  bool string(string_t& s) { return value(Kind::String, &s); }
  bool binary(binary_t&) { return value(Kind::Other); }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Other); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (depth_ == 1) {
      current_ = k == "jsonrpc" ? &jsonrpc : k == "method" ? &method : nullptr;
      if (k == "params") hasParams = true;
    }
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  Kind top = Kind::None;
  Member jsonrpc, method;
  bool hasParams = false;

 private:
  bool value(Kind k, std::string* s = nullptr) {
    if (depth_ == 0) top = k;
    if (depth_ != 1 || current_ == nullptr) return true;
    current_->kind = k;
    current_->text = s != nullptr ? *s : std::string();
    return true;
  }
  bool open(Kind k) {
    value(k == Kind::Object && depth_ == 0 ? Kind::Object : Kind::Other);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  size_t depth_ = 0;
  Member* current_ = nullptr;
};

bool TakeStringOrNull(CallScan::Member& m, std::string& out) {
  if (m.kind == CallScan::Kind::String) out = std::move(m.text);
  return m.kind == CallScan::Kind::None || m.kind == CallScan::Kind::Null || m.kind == CallScan::Kind::String;
}

}  // namespace

std::optional<RpcReq> ParseRequest(std::string_view body) {
  // The library skips a byte-order mark; a request starting with one is not JSON.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!kwo::json::RawMember(body, "params")) {
    CallScan scan;
    kwo::json::DepthGuard<CallScan> guard(scan, kwo::json::kMaxReadDepth);
    if (!nlohmann::json::sax_parse(body, &guard, nlohmann::json::input_format_t::json, /*strict=*/true))
      return std::nullopt;
    if (!scan.hasParams) {
      RpcReq req;
      if (scan.top == CallScan::Kind::Null) return req;
      if (scan.top != CallScan::Kind::Object) return std::nullopt;
      if (!TakeStringOrNull(scan.jsonrpc, req.jsonrpc) || !TakeStringOrNull(scan.method, req.method)) return std::nullopt;
      if (auto id = kwo::json::RawMember(body, "id")) req.id = CompactRaw(*id);
      return req;
    }
  }
  // Read with the nesting limit: "params" is copied below and later walked by the methods.
  auto v = kwo::json::ReadBoundedOrDiscarded<nlohmann::json>(body);
  if (v.is_discarded()) return std::nullopt;
  RpcReq req;
  if (v.is_null()) return req;
  if (!v.is_object()) return std::nullopt;
  if (!StringOrNull(v, "jsonrpc", req.jsonrpc) || !StringOrNull(v, "method", req.method)) return std::nullopt;
  if (auto it = v.find("params"); it != v.end()) req.params = std::move(*it);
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
