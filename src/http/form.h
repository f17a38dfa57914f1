// Bodies of HTML form posts: "application/x-www-form-urlencoded" and "multipart/form-data". A
// handler asks for the first value of a name, as a browser form sends each field once. File parts
// of a multipart body are skipped (no handler takes uploads); their bytes still count against the
// ceiling, which bounds the whole body before anything is decoded.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kwo::http {

inline const ErrorId ErrFormTooLarge{"http: form body too large"};
inline const ErrorId ErrFormSyntax{"http: malformed form body"};
inline const ErrorId ErrFormType{"http: not a form content type"};

// The largest form body decoded, the same window as a JSON request body.
inline constexpr size_t kMaxFormBytes = 1048576;
// Parts of one multipart body; a body with more is refused rather than walked.
inline constexpr size_t kMaxFormParts = 1000;

class Form {
 public:
  // The first value sent under name; empty when absent.
  std::string Value(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::map<std::string, std::vector<std::string>, std::less<>>& Values() const { return values_; }
  void Add(std::string name, std::string value) { values_[std::move(name)].push_back(std::move(value)); }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Decodes "a=1&b=x+y" (also ';'-free, '&'-separated pairs; a pair without '=' is a name with an
// empty value). A bad percent escape is ErrFormSyntax.
Result<Form> ParseURLEncodedForm(std::string_view body);
// Decodes the parts between "--boundary" lines; a part without a name is ignored, a part with a
// filename is skipped. A missing closing boundary or a part without its head is ErrFormSyntax.
Result<Form> ParseMultipartForm(std::string_view body, std::string_view boundary);
// Picks the decoder from the Content-Type value (type and parameters in any case). Another type
// is ErrFormType, a body above maxBytes ErrFormTooLarge (nothing is decoded then).
Result<Form> ParseForm(std::string_view contentType, std::string_view body, size_t maxBytes = kMaxFormBytes);

}  // namespace kwo::http
