// Form bodies as a browser or an attacker posts them: the first input byte picks the content type
// (urlencoded, or multipart with a boundary taken from the next bytes), the rest is the body. Any
// body decodes or is refused without a crash; a decoded form only holds values cut from the body
// (or decoded from it, never longer), and the first value of each name is the one Value gives.
#include <string>

#include "fuzz.h"
#include "http/form.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  if (in.empty()) return 0;
  const char mode = in[0];
  in.remove_prefix(1);
  std::string type = "application/x-www-form-urlencoded";
  if (mode & 1) {
    // multipart: the boundary is the text up to the first newline
    const size_t nl = in.find('\n');
    if (nl == std::string_view::npos) return 0;
    type = "multipart/form-data; boundary=\"" + std::string(in.substr(0, nl)) + "\"";
    in.remove_prefix(nl + 1);
  }
  auto f = http::ParseForm(type, in, 4096);
  if (!f) return 0;
  FUZZ_CHECK(in.size() <= 4096);
  for (const auto& [name, values] : f->Values()) {
    FUZZ_CHECK(!values.empty());
    FUZZ_CHECK(name.size() <= in.size());
    FUZZ_CHECK(f->Value(name) == values.front());
    for (const auto& v : values) FUZZ_CHECK(v.size() <= in.size());
  }
  return 0;
}
