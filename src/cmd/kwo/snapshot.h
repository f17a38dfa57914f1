// SNAP1 snapshots: a gzip stream holding the newest block-index records down to an anchor height
// and the whole unspent-output set with its digest. The reader here is shared by snapshot-import,
// checkpoint-embed and the fuzz target; it never trusts a count or length for allocation.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "cmd/kwo/check_cmds.h"
#include "store/store.h"

namespace kwo::cmd {

inline constexpr std::string_view kSnapshotMagic = "SNAP1";
inline constexpr int64_t kSnapshotAnchorSpacing = 2048;

inline const ErrorId ErrEOF{"EOF"};
inline const ErrorId ErrUnexpectedEOF{"unexpected EOF"};
inline const ErrorId ErrBadSnapshotMagic{"bad snapshot magic"};

// A gzip reader over a file or a memory buffer. Only the first member is read; what follows it
// counts as the end of the data.
class GzipReader {
 public:
  explicit GzipReader(std::FILE* f);       // borrowed; the caller closes it
  explicit GzipReader(ByteSpan data);      // borrowed
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Fills out completely: "EOF" when nothing was read, "unexpected EOF" when part was, or the
  // decompressor's error.
  Status ReadFull(std::span<uint8_t> out);
  // Reads n bytes, growing the result in bounded chunks as data arrives, so a length that
  // claims more than the stream holds ends in "unexpected EOF" without reserving it.
  Result<Bytes> ReadBytes(uint64_t n);

 private:
  Result<size_t> read(std::span<uint8_t> out);
  bool refill();

  std::FILE* file_ = nullptr;
  ByteSpan mem_;
  bool memUsed_ = false;
  z_stream zs_{};
  bool initOK_ = false;
  bool ended_ = false;
  Bytes in_;
};

// One CompactSize: the value and the bytes it took (1, 3, 5 or 9). Not insisting on the shortest
// form.
Result<std::pair<uint64_t, int>> readVarIntFrom(GzipReader& r);

struct SnapshotHeader {
  int64_t Height = 0;
  Hash32 BestHash{};
  Hash32 UTXOHash{};
};

// The magic and the three header fields.
Result<SnapshotHeader> readSnapshotHeader(GzipReader& r);

// The rest of a snapshot as the one batch an import writes.
struct SnapshotImport {
  uint64_t Entries = 0;
  uint64_t Pairs = 0;
  store::Batch Batch;
};

// Reads the entries and pairs after the header, checks the pair digest against the header's and
// builds the batch (block-index records, their canonical keys, the head, the pairs).
Result<SnapshotImport> readSnapshotBody(GzipReader& r, const SnapshotHeader& h);

// The backend a snapshot command opens at dbPath: the ordered store when its subdirectory exists,
// the single-file map when its map file does, else the node's default, the ordered store.
std::string snapshotBackend(const std::string& dbPath);

int runSnapshotExport(std::span<const std::string> args, const CmdStreams& io);
int runSnapshotImport(std::span<const std::string> args, const CmdStreams& io);
int runCheckpointEmbed(std::span<const std::string> args, const CmdStreams& io);

// The generated source for a snapshot header; stem names the output file (without extension).
std::string checkpointEmbedSource(const SnapshotHeader& h, std::string_view sourceName, std::string_view stem);

}  // namespace kwo::cmd
