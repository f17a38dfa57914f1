#include "product/service/request_body.h"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "base/json.h"

namespace kwo::product::service {

namespace {

// Builds the document while counting depth, and stops at the first complete value: the parser is
// run non-strict, so bytes after the value are never read as part of it.
class BoundedBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  nlohmann::json root;
  bool done = false;
  bool tooDeep = false;
  std::string error;  // the parser's text of the first error

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  std::vector<nlohmann::json*> stack_;
  std::string key_;

  nlohmann::json* place(nlohmann::json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    nlohmann::json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // A repeated key keeps its last value, as decoders of such bodies commonly do.
    nlohmann::json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(nlohmann::json v) {
    place(std::move(v));
    if (stack_.empty()) done = true;
    return true;
  }
  bool open(nlohmann::json v) {
    if (static_cast<int>(stack_.size()) >= kMaxRequestNesting) {
      tooDeep = true;
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done = true;
    return true;
  }
};

const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Clients see one text for every body they got wrong.
Error wrongType() { return Error(ErrBadJSON); }

}  // namespace

Result<nlohmann::json> DecodeRequestBody(std::string_view body) {
  if (body.size() > kMaxRequestBodyBytes) body = body.substr(0, kMaxRequestBodyBytes);
  BoundedBuilder b;
  nlohmann::json::sax_parse(body.begin(), body.end(), &b, nlohmann::json::input_format_t::json,
                            /*strict=*/false);
  if (b.tooDeep || !b.done) return Fail(ErrBadJSON);
  return std::move(b.root);
}

Result<nlohmann::json> DecodeWholeRequestBody(std::string_view body) {
  BoundedBuilder b;
  const bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &b, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (b.tooDeep) {
    return Fail(Error(ErrBadJSON, "bad json: nesting deeper than " + std::to_string(kMaxRequestNesting) + " levels"));
  }
  if (!ok || !b.done) return Fail(Error(ErrBadJSON, "bad json: " + (b.error.empty() ? "incomplete value" : b.error)));
  return std::move(b.root);
}

Result<std::string> StringMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (!v) return std::string();
  if (!v->is_string()) return Fail(wrongType());
  return v->get<std::string>();
}

Result<int64_t> IntMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (!v) return int64_t{0};
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Fail(wrongType());
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return Fail(wrongType());
}

Result<uint64_t> UintMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (!v) return uint64_t{0};
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  return Fail(wrongType());
}

Result<bool> BoolMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) return Fail(wrongType());
  return v->get<bool>();
}

std::string RawMemberText(std::string_view body, std::string_view key) {
  if (body.size() > kMaxRequestBodyBytes) body = body.substr(0, kMaxRequestBodyBytes);
  const std::optional<std::string_view> found = kwo::json::RawMember(body, key);
  return found ? std::string(*found) : std::string();
}

}  // namespace kwo::product::service
