// Range, If-Range and the conditional headers through the static answer over in-memory content.
// Input: the content size (first two bytes) and then the method and six header values, one per
// line. Whatever they say, the answer is one of the five statuses, a piece lies inside the
// content and its Content-Range names exactly that piece, and a 304 or a refusal carries no body.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fuzz.h"
#include "http/static_file.h"

using namespace kwo;

namespace {

std::string headerOf(const http::Response& w, std::string_view name) {
  for (const auto& [k, v] : w.headers)
    if (k == name) return v;
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t contentSize = size_t(data[0]) | size_t(data[1] & 0x0f) << 8;
  std::string_view rest = fuzz::Text(data + 2, size - 2);
  std::vector<std::string> fields;
  while (fields.size() < 7) {
    const size_t nl = rest.find('\n');
    fields.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  fields.resize(7);
  http::ContentRequest q;
  q.method = fields[0].empty() ? "GET" : fields[0];
  q.range = fields[1];
  q.ifRange = fields[2];
  q.ifModifiedSince = fields[3];
  q.ifUnmodifiedSince = fields[4];
  q.ifNoneMatch = fields[5];
  q.ifMatch = fields[6];

  constexpr int64_t kMod = 1700000000;
  std::string content(contentSize, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i);
  auto src = std::make_shared<http::MemorySource>(std::make_shared<const std::string>(content));
  http::Response base;
  base.headers.emplace_back("X-Base", "1");
  const http::Response w = http::ServeContent(q, base, src, kMod);

  FUZZ_CHECK(!w.headers.empty() && w.headers.front().first == "X-Base");
  switch (w.status) {
    case 200:
      FUZZ_CHECK(w.source && w.sourceOffset == 0 && w.sourceLength == content.size());
      FUZZ_CHECK(headerOf(w, "Content-Range").empty());
      break;
    case 206: {
      FUZZ_CHECK(w.source && w.sourceLength >= 1);
      FUZZ_CHECK(w.sourceOffset < content.size() && w.sourceLength <= content.size() - w.sourceOffset);
      char want[96];
      std::snprintf(want, sizeof want, "bytes %" PRIu64 "-%" PRIu64 "/%zu", w.sourceOffset,
                    w.sourceOffset + w.sourceLength - 1, content.size());
      FUZZ_CHECK(headerOf(w, "Content-Range") == want);
      std::string piece(w.sourceLength, '\0');
      auto n = w.source->ReadAt(w.sourceOffset, std::span<uint8_t>(reinterpret_cast<uint8_t*>(piece.data()), piece.size()));
      FUZZ_CHECK(n && *n == piece.size() && piece == content.substr(w.sourceOffset, w.sourceLength));
      break;
    }
    case 416:
      FUZZ_CHECK(!w.source && headerOf(w, "Content-Range") == "bytes */" + std::to_string(content.size()));
      break;
    case 304:
    case 412:
      FUZZ_CHECK(!w.source);
      FUZZ_CHECK(w.status == 412 || w.body.empty());
      break;
    default:
      FUZZ_CHECK(false);
  }
  return 0;
}
