// An in-memory ZIP archive of deflated members: each member's local header carries its CRC-32 and
// sizes (no data descriptors), then the central directory and the end record. Members are made by
// a Unix host, mode 0644 regular files, with zero DOS date and time, so the same inputs always
// give the same bytes. No ZIP64: an archive past 4 GiB is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kwo::product::web {

inline const ErrorId ErrZipTooLarge{"zip archive exceeds 4 GiB"};
inline const ErrorId ErrZipFinished{"zip archive already finished"};

class ZipWriter {
 public:
  // Fills out with up to out.size() bytes and returns how many; 0 at the end.
  using Reader = std::function<Result<size_t>(std::span<uint8_t> out)>;

  // Deflates a member from a reader, piece by piece; a read error is passed back.
  Status Add(std::string_view name, const Reader& read);
  Status Add(std::string_view name, std::string_view bytes);
  // Adds the central directory and the end record and hands the archive over.
  Result<std::string> Finish();

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t compressed = 0, size = 0, offset = 0;
  };
  std::string out_;
  std::vector<Entry> entries_;
  bool finished_ = false;
};

}  // namespace kwo::product::web
