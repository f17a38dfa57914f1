/*
 * Turns a posted body into name/value lists, refusing malformed input with an error instead of
 * returning a partly filled form. ParseForm is the entry: it checks type, then size, then passes
 * the body to one of two decoders, both collecting pairs through Form::Add. The header helpers
 * serve two levels, the request's Content-Type and each part's Content-Disposition. The decoders
 * walk string views over the caller's body and copy out what they keep, so the result doesn't
 * depend on that body afterwards.
 */
#include "http/form.h"

#include <optional>

#include "base/strings.h"
#include "http/url.h"

namespace kwo::http {

namespace {

// The value of parameter name in a header value such as `form-data; name="a"; filename="b"`:
// quoted (with backslash escapes) or a plain token; nullopt when absent.
std::optional<std::string> headerParam(std::string_view value, std::string_view name) {
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const size_t eq = value.find('=', i);
    const size_t semi = value.find(';', i);
    // A segment with no '=' of its own is skipped: in `form-data; x; name="a"`, the ';' after x
    // comes before the '=', so the scan restarts there. With no ';' left, i becomes npos and the
    // loop ends.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    const std::string key = ToLowerASCII(TrimSpace(value.substr(i, eq - i)));
    size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // An escaped quote doesn't end the value: `"a\"b"` yields a"b.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j++]);
      }
      if (j < value.size()) ++j;  // closing quote
      // Searching from past the closing quote keeps a ';' inside the quotes from splitting the
      // value.
      i = value.find(';', j);
    } else {
      const size_t end = value.find(';', j);
      v = std::string(TrimSpace(value.substr(j, end == std::string_view::npos ? value.npos : end - j)));
      i = end;
    }
    // Keys are lower-cased but name is not, so callers must pass it in lower case. The value keeps
    // its case, which a boundary needs to match byte for byte.
    if (key == name) return v;
  }
  return std::nullopt;
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string mediaType(std::string_view contentType) {
  return ToLowerASCII(TrimSpace(contentType.substr(0, contentType.find(';'))));
}

}  // namespace

std::string Form::Value(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return {};
  return it->second.front();
}

bool Form::Has(std::string_view name) const { return values_.find(name) != values_.end(); }

Result<Form> ParseURLEncodedForm(std::string_view body) {
  Form f;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Splitting comes before decoding, so an encoded %26 or %3D stays data and never separates
    // pairs.
    auto name = PercentDecode(pair.substr(0, eq), true);
    if (!name) return Fail(ErrFormSyntax);
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = PercentDecode(pair.substr(eq + 1), true);
      if (!v) return Fail(ErrFormSyntax);
      value = std::move(*v);
    }
    f.Add(std::move(*name), std::move(value));
  }
  return f;
}

Result<Form> ParseMultipartForm(std::string_view body, std::string_view boundary) {
  // An empty boundary would make any line starting with "--" a delimiter.
  if (boundary.empty() || boundary.size() > 70) return Fail(ErrFormSyntax);
  const std::string dash = "--" + std::string(boundary);
  const std::string delim = "\r\n" + dash;
  // The first boundary may open the body or follow a preamble.
  size_t at;
  if (body.starts_with(dash)) {
    at = dash.size();
  } else {
    at = body.find(delim);
    if (at == std::string_view::npos) return Fail(ErrFormSyntax);
    at += delim.size();
  }
  Form f;
  for (size_t parts = 0;; ++parts) {
    // After a boundary: "--" closes the body, otherwise the line ends and a part begins.
    if (body.substr(at).starts_with("--")) return f;
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (!body.substr(at).starts_with("\r\n")) return Fail(ErrFormSyntax);
    at += 2;
    // Tested after the closing "--", so exactly kMaxFormParts parts pass and one more fails.
    if (parts >= kMaxFormParts) return Fail(ErrFormSyntax);
    const size_t headEnd = body.find("\r\n\r\n", at);
    const size_t next = body.find(delim, at);
    if (next == std::string_view::npos) return Fail(ErrFormSyntax);
    // A part with no header lines starts with its blank line.
    size_t contentAt;
    std::string_view head;
    if (body.substr(at).starts_with("\r\n")) {
      contentAt = at + 2;
    } else {
      // The blank line must lie wholly before the next delimiter. In "A: b\r\n\r\n--X" with
      // boundary X, the delimiter starts at headEnd + 2, so the part is refused; one more CRLF
      // makes it a valid empty value.
      if (headEnd == std::string_view::npos || headEnd + 4 > next) return Fail(ErrFormSyntax);
      head = body.substr(at, headEnd - at);
      contentAt = headEnd + 4;
    }
    if (contentAt > next) return Fail(ErrFormSyntax);
    std::optional<std::string> name;
    bool file = false;
    while (!head.empty()) {
      const size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Fail(ErrFormSyntax);
      if (!EqualFoldASCII(TrimSpace(line.substr(0, colon)), "Content-Disposition")) continue;
      const std::string_view v = line.substr(colon + 1);
      if (mediaType(v) != "form-data") continue;
      name = headerParam(v, "name");
      // Presence decides, so even filename="" marks a file.
      file = headerParam(v, "filename").has_value();
    }
    if (name && !name->empty() && !file) f.Add(std::move(*name), std::string(body.substr(contentAt, next - contentAt)));
    // The delimiter ending this part also opens the next, so the loop resumes right after it.
    at = next + delim.size();
  }
}

Result<Form> ParseForm(std::string_view contentType, std::string_view body, size_t maxBytes) {
  const std::string type = mediaType(contentType);
  if (type != "application/x-www-form-urlencoded" && type != "multipart/form-data") return Fail(ErrFormType);
  if (body.size() > maxBytes) return Fail(ErrFormTooLarge);
  if (type == "application/x-www-form-urlencoded") return ParseURLEncodedForm(body);
  const auto boundary = headerParam(contentType, "boundary");
  if (!boundary) return Fail(ErrFormSyntax);
  return ParseMultipartForm(body, *boundary);
}

}  // namespace kwo::http
