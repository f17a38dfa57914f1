#include "companion/read_json.h"

#include <utility>

#include "base/gofmt.h"
#include "base/strings.h"

namespace kwo::companion {
namespace {

// Deeper nesting than any answer or request of the companion holds; it bounds the decoder's
// own stack of open containers for a body made of nothing but brackets.
constexpr size_t kMaxDepth = 10000;

using Dom = nlohmann::detail::json_sax_dom_parser<json::Value>;

// The DOM builder with a depth bound and the position of a syntax error kept.
class BoundedSax {
 public:
  explicit BoundedSax(json::Value& out) : dom_(out, false) {}
  using number_integer_t = json::Value::number_integer_t;
  using number_unsigned_t = json::Value::number_unsigned_t;
  using number_float_t = json::Value::number_float_t;
  using string_t = json::Value::string_t;
  using binary_t = json::Value::binary_t;

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool key(string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
    failed_ = true;
    position_ = position;
    message_ = ex.what();
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  bool failed() const { return failed_; }
  size_t position() const { return position_; }
  const std::string& message() const { return message_; }

 private:
  bool deeper() {
    if (++depth_ > kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    return true;
  }
  Dom dom_;
  size_t depth_ = 0;
  bool tooDeep_ = false;
  bool failed_ = false;
  size_t position_ = 0;
  std::string message_;
};

bool onlySpace(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

// The decoder's message without its "[json.exception.parse_error.101] " tag.
std::string plainMessage(const std::string& what) {
  auto close = what.find("] ");
  return what.starts_with("[json.exception.") && close != std::string::npos ? what.substr(close + 2) : what;
}

const char* kindName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::object:
      return "object";
    case json::Value::value_t::array:
      return "list";
    case json::Value::value_t::string:
      return "text";
    case json::Value::value_t::boolean:
      return "boolean";
    case json::Value::value_t::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

Error JSONFields::kindError(const json::Value& v, std::string_view want) {
  return Error(Sprintf("cannot take a JSON %s as a %s", kindName(v), want));
}

Result<__int128> JSONFields::integer(const json::Value& v, __int128 min, __int128 max) {
  __int128 n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_number_float()) {
    return Fail(Sprintf("number %s is not an integer in range", json::Marshal(v)));
  } else {
    return Fail(kindError(v, "number"));
  }
  if (n < min || n > max) return Fail(Sprintf("number %s is out of range", json::Marshal(v)));
  return n;
}

void JSONFields::Text(std::string name, std::string& dst) {
  add(std::move(name), [&dst](const json::Value& v) -> Status {
    if (!v.is_string()) return Fail(kindError(v, "text"));
    dst = v.get<std::string>();
    return Ok();
  });
}

void JSONFields::Bool(std::string name, bool& dst) {
  add(std::move(name), [&dst](const json::Value& v) -> Status {
    if (!v.is_boolean()) return Fail(kindError(v, "boolean"));
    dst = v.get<bool>();
    return Ok();
  });
}

void JSONFields::Float(std::string name, double& dst) {
  add(std::move(name), [&dst](const json::Value& v) -> Status {
    if (!v.is_number()) return Fail(kindError(v, "number"));
    dst = v.get<double>();
    return Ok();
  });
}

void JSONFields::TextList(std::string name, std::vector<std::string>& dst) {
  add(std::move(name), [&dst](const json::Value& v) -> Status {
    if (!v.is_array()) return Fail(kindError(v, "list"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const json::Value& e : v) {
      if (e.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!e.is_string()) return Fail(kindError(e, "text"));
      out.push_back(e.get<std::string>());
    }
    dst = std::move(out);
    return Ok();
  });
}

void JSONFields::Any(std::string name, json::Value& dst) {
  add(std::move(name), [&dst](const json::Value& v) -> Status {
    dst = v;
    return Ok();
  });
}

Status JSONFields::Bind(const json::Value& v) const {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(kindError(v, "record"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const Field* match = nullptr;
    for (const Field& f : fields_) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields_) {
        if (EqualFoldASCII(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr || it.value().is_null()) continue;
    if (auto st = match->set(it.value()); !st) return Fail(Wrap(Sprintf("member %q", match->name), st.error()));
  }
  return Ok();
}

Result<json::Value> decodeFirstJSONValue(std::string_view text) {
  if (onlySpace(text)) return Fail(ErrEOF);
  json::Value out;
  BoundedSax sax(out);
  const bool ok = json::Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                         /*strict=*/false);
  if (ok) return out;
  if (sax.tooDeep()) return Fail("JSON value nested too deeply");
  // A syntax error past the last byte means the value was cut short.
  if (sax.failed() && sax.position() >= text.size()) return Fail(ErrUnexpectedEOF);
  return Fail(sax.failed() ? plainMessage(sax.message()) : std::string("invalid JSON value"));
}

Status decodeClientJSON(std::string_view body, const JSONFields& fields) {
  const json::Value v = KWO_TRY(decodeFirstJSONValue(body));
  return fields.Bind(v);
}

Status readClientJSON(http::Request& req, const JSONFields& fields) {
  if (req.Method() != "POST") return Fail(ErrPOSTRequired);
  const std::string body = KWO_TRY(req.ReadBodyPrefix(kClientBodyLimit));
  return decodeClientJSON(body, fields);
}

}  // namespace kwo::companion
