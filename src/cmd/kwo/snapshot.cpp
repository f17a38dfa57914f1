// snapshot-export and snapshot-import, and the SNAP1 reader they share with checkpoint-embed.
#include "cmd/kwo/snapshot.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/gofmt.h"
#include "base/hex.h"
#include "base/strings.h"
#include "chain/block_index.h"
#include "chain/chain.h"
#include "chain/engine_lock.h"
#include "cli/flagset.h"
#include "cmd/kwo/commands.h"
#include "cmd/kwo/open_chain.h"
#include "dbkeys/dbkeys.h"
#include "hash/hash.h"
#include "params/params.h"
#include "store/filekv.h"

namespace kwo::cmd {
namespace {

// One size serves three purposes: the writer flushes once its buffer reaches it, the reader fills
// its file buffer with it, and ReadBytes grows its result by at most this much per step.
constexpr size_t kChunk = 64 * 1024;

// Incremental SHA-256 over the pairs, so the digest never needs them joined in memory.
class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
  // The context is a raw owned pointer, so a copied object would free it a second time in its
  // destructor.
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Add(ByteSpan b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  void Add(std::string_view s) { EVP_DigestUpdate(ctx_, s.data(), s.size()); }
  // Finalising ends the digest: call this once, after the last Add, because the context is not
  // initialised again for further input.
  Hash32 Sum() {
    Hash32 out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Appends the value lowest byte first whatever the machine's byte order: 300 (0x012c) becomes 2c
// 01 followed by six zero bytes. readSnapshotHeader rebuilds it from the top byte down.
void putLE64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Writes the shortest of four forms, which readVarIntFrom reads back. Values below 253 are the
// byte itself; 253, 254 and 255 are markers for a 2-, 4- or 8-byte little-endian number that
// follows. So 252 takes one byte, 253 becomes 253, 253, 0, and 70000 (0x11170) becomes 254 and
// then 70 11 01 00 in hex.
void putCompactSize(Bytes& out, uint64_t v) {
  if (v < 253) {
    out.push_back(uint8_t(v));
  } else if (v <= 0xffff) {
    out.push_back(253);
    for (int i = 0; i < 2; ++i) out.push_back(uint8_t(v >> (8 * i)));
  } else if (v <= 0xffffffffULL) {
    out.push_back(254);
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  } else {
    out.push_back(255);
    putLE64(out, v);
  }
}

void putBytes(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void putBytes(Bytes& out, ByteSpan s) { out.insert(out.end(), s.begin(), s.end()); }

// Plain char may be signed, and then byte 0x80 would sort before 0x01. Comparing as uint8_t gives
// the same order on every platform, which the digest of the sorted pairs depends on.
bool lessUnsigned(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return uint8_t(x) < uint8_t(y); });
}

// Prints the message to the error stream and yields the exit status 2, so a caller can report and
// leave in one return statement.
int fail(const CmdStreams& io, const Error& err) {
  putLine(io.err, err.message());
  return 2;
}

// Opens the database at the snapshot path with the backend the directory holds.
Result<store::DB> openSnapshotDB(const std::string& path) {
  return store::OpenWithBackend(path, store::OpenOptions{.Backend = snapshotBackend(path), .CacheMB = 0,
                                                        .SyncMode = "safe"});
}

// One block index record on its way to the file. The raw bytes are those of the store, not decoded
// and encoded again, so import puts back exactly what export found.
struct ExportEntry {
  Hash32 hash{};
  Bytes raw;
  int64_t height = 0;
};

// One entry of the unspent set, as key and value bytes. Both go into the digest and the file
// unchanged, and import stores the value under the same key.
struct ExportPair {
  std::string k;
  Bytes v;
};

// What the export command reports. The anchor is the height at which the walk back through the
// block index stops, and the two counts equal those written in front of the file's two lists.
struct ExportResult {
  int64_t height = 0;
  int64_t anchor = 0;
  Hash32 best{};
  Hash32 utxoHash{};
  size_t pairs = 0;
  size_t entries = 0;
};

// Compresses the file as a stream: the prepared header, the counted block index records, then the
// counted pairs, each variable-length field preceded by its size. readSnapshotBody expects exactly
// this order. An existing file at the path is truncated.
Status writeSnapshotFile(const std::string& out, const Bytes& head, const std::vector<ExportEntry>& entries,
                         const std::vector<ExportPair>& pairs) {
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Sprintf("open %s: %s", out, std::strerror(errno)));
  // Once gzdopen succeeds the stream owns the descriptor and gzclose closes it; only when it fails
  // must the descriptor be closed by hand.
  gzFile gz = gzdopen(fd, "wb");
  if (gz == nullptr) {
    ::close(fd);
    return Fail(Sprintf("gzip %s: cannot start the compressor", out));
  }
  Bytes buf = head;
  bool ok = true;
  // Called after each whole record, so the buffer may pass 64 KiB by the size of one record before
  // it is written. The first failed write clears ok, and later calls then do nothing; the error is
  // reported only after the stream is closed.
  auto flush = [&](bool force) {
    if (!ok || (!force && buf.size() < kChunk)) return;
    if (!buf.empty() && gzwrite(gz, buf.data(), unsigned(buf.size())) != int(buf.size())) ok = false;
    buf.clear();
  };
  putCompactSize(buf, entries.size());
  for (const auto& e : entries) {
    putBytes(buf, ByteSpan(e.hash));
    putCompactSize(buf, e.raw.size());
    putBytes(buf, ByteSpan(e.raw));
    flush(false);
  }
  putCompactSize(buf, pairs.size());
  for (const auto& p : pairs) {
    putCompactSize(buf, p.k.size());
    putBytes(buf, std::string_view(p.k));
    putCompactSize(buf, p.v.size());
    putBytes(buf, ByteSpan(p.v));
    flush(false);
  }
  // The last records usually leave less than a full chunk, which only a forced flush writes out.
  flush(true);
  // Closing writes the remaining compressed data and the gzip trailer, so it can fail even when
  // every earlier write succeeded. It also runs after a failed write, to release the stream and
  // its descriptor.
  const int rc = gzclose(gz);
  if (!ok) return Fail(Sprintf("write %s: compressor write failed", out));
  if (rc != Z_OK) return Fail(Sprintf("close %s: compressor close failed (%d)", out, rc));
  return {};
}

// Collects everything under one reader lock and writes the file last, so a failure while gathering
// leaves no output file. A negative wantHeight selects the tip.
Result<ExportResult> exportSnapshot(store::DB& db, const params::ChainParams& p, int64_t wantHeight,
                                    std::string& outPath) {
  auto ch = chain::NewChain(&db, &p);
  // Held until return, so that the head, the index walk and the unspent set are read under the
  // same lock and describe one state of the chain.
  chain::ReaderLock lock(ch->engineMu);
  auto head = ch->Head();
  std::optional<chain::BlockIndex> headBI;
  if (head) {
    auto bi = ch->GetBI(*head);
    if (bi && bi->has_value()) headBI = **bi;
  }
  if (!headBI) return Fail("no chain head");

  ExportResult r;
  chain::BlockIndex snap = *headBI;
  if (wantHeight >= 0) {
    auto canon = db.Get(dbkeys::CanonHeight(wantHeight));
    if (!canon || !canon->has_value() || (*canon)->size() != 32)
      return Fail(Sprintf("no canonical block at height %d", wantHeight));
    // The unspent set in the store belongs to the tip: a header naming an older block would
    // pair that block with a set that never existed at its height.
    if (wantHeight < headBI->Height)
      return Fail(Sprintf("snapshot height %d is below the tip %d; export at the tip", wantHeight, headBI->Height));
    Hash32 h{};
    std::copy((*canon)->begin(), (*canon)->end(), h.begin());
    auto bi = ch->GetBI(h);
    if (!bi || !bi->has_value()) return Fail(Sprintf("missing block index for checkpoint %d", wantHeight));
    snap = **bi;
  }
  r.height = snap.Height;
  r.best = snap.Hash;
  // Integer division rounds the height down to a multiple of the spacing. If the spacing were
  // 1000, height 2500 would give anchor 2000, and height 999 would give 0.
  r.anchor = r.height / kSnapshotAnchorSpacing * kSnapshotAnchorSpacing;

  std::vector<ExportEntry> entries;
  chain::BlockIndex cur = snap;
  // Follows Prev links from the snapshot block down. The record is added before the height is
  // compared, so the anchor's own record is included, and a snapshot taken exactly at an anchor
  // holds one record.
  for (;;) {
    auto raw = db.Get(dbkeys::BlockIndex(cur.Hash));
    if (!raw || !raw->has_value()) return Fail(Sprintf("missing blockindex for %s", HexEncode(cur.Hash)));
    entries.push_back(ExportEntry{cur.Hash, std::move(**raw), cur.Height});
    if (cur.Height <= r.anchor) break;
    auto prev = ch->GetBI(cur.Prev);
    if (!prev || !prev->has_value())
      return Fail(Sprintf("missing prev blockindex during anchor walk at height %d", cur.Height));
    cur = **prev;
  }

  std::vector<ExportPair> pairs;
  KWO_TRY(db.IterPrefix(dbkeys::kUTXOPrefix, [&](const std::string& k, const Bytes& v) {
    pairs.push_back(ExportPair{k, v});
    return true;
  }));
  // The digest depends on the order of the pairs. Sorting by unsigned key bytes fixes it, and the
  // file is written in this same order because import hashes the pairs as they arrive, without
  // sorting.
  std::sort(pairs.begin(), pairs.end(), [](const ExportPair& a, const ExportPair& b) { return lessUnsigned(a.k, b.k); });
  // Only key and value bytes are hashed, back to back; the sizes written to the file are not part
  // of the digest. readSnapshotBody must add the same bytes in the same order.
  Sha256Stream sha;
  for (const auto& kv : pairs) {
    sha.Add(std::string_view(kv.k));
    sha.Add(ByteSpan(kv.v));
  }
  r.utxoHash = sha.Sum();
  r.pairs = pairs.size();
  r.entries = entries.size();

  // outPath is the caller's own string, so the default name chosen here is also the one the
  // command prints. At height 1200 it is snapshot_1200.bin.gz.
  if (outPath.empty()) outPath = Sprintf("snapshot_%d.bin.gz", r.height);
  // The fixed header is 77 bytes: 5 of magic, 8 of height, and two 32-byte hashes, the block's
  // first and the unspent set's second. readSnapshotHeader takes them in this order.
  Bytes head_bytes;
  putBytes(head_bytes, kSnapshotMagic);
  putLE64(head_bytes, uint64_t(r.height));
  putBytes(head_bytes, ByteSpan(r.best));
  putBytes(head_bytes, ByteSpan(r.utxoHash));
  KWO_TRY(writeSnapshotFile(outPath, head_bytes, entries, pairs));
  return r;
}

}  // namespace

// Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
// format. The file stays the caller's: the destructor does not close it, so it must outlive the
// reader.
GzipReader::GzipReader(std::FILE* f) : file_(f), in_(kChunk) {
  initOK_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
}

GzipReader::GzipReader(ByteSpan data) : mem_(data) { initOK_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }

GzipReader::~GzipReader() {
  if (initOK_) inflateEnd(&zs_);
}

// Called only when the decompressor has used up its input. False means there is no more: the file
// gave no bytes, or the memory block, which is handed over whole on the first call, was already
// used.
bool GzipReader::refill() {
  if (file_ != nullptr) {
    const size_t n = std::fread(in_.data(), 1, in_.size(), file_);
    if (n == 0) return false;
    zs_.next_in = in_.data();
    zs_.avail_in = unsigned(n);
    return true;
  }
  if (memUsed_ || mem_.empty()) return false;
  memUsed_ = true;
  zs_.next_in = const_cast<Bytef*>(mem_.data());
  zs_.avail_in = unsigned(std::min<size_t>(mem_.size(), 0xffffffffu));
  return true;
}

// Fills as much of out as it can. For a non-empty out, zero means the gzip stream ended properly.
// When the input runs out early, the bytes already produced are returned first and the next call
// fails with ErrUnexpectedEOF.
Result<size_t> GzipReader::read(std::span<uint8_t> out) {
  if (!initOK_) return Fail("gzip: cannot start the decompressor");
  size_t got = 0;
  while (got < out.size() && !ended_) {
    if (zs_.avail_in == 0 && !refill()) {
      if (got > 0) return got;
      return Fail(ErrUnexpectedEOF);  // the stream ended before its trailer
    }
    zs_.next_out = out.data() + got;
    zs_.avail_out = unsigned(out.size() - got);
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    // avail_out was set to the space left after got, so this subtraction gives the new total, not
    // an amount to add.
    got = out.size() - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc == Z_BUF_ERROR) {
      continue;  // needs more input; the refill above decides
    } else if (rc != Z_OK) {
      return Fail(Sprintf("gzip: %s", zs_.msg != nullptr ? zs_.msg : "invalid data"));
    }
  }
  return got;
}

// Succeeds only with the whole span filled. ErrEOF means the stream ended before the first byte,
// ErrUnexpectedEOF that it ended inside the value; ReadBytes relies on this difference. An empty
// span succeeds without reading.
Status GzipReader::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = read(out.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return Fail(got == 0 ? ErrEOF : ErrUnexpectedEOF);
    got += *n;
  }
  return {};
}

// Grows the result as data arrives instead of reserving the stated length at once, so a huge
// length in a short file fails at the end of the data. For 150000 bytes the steps are 65536, 65536
// and 18928.
Result<Bytes> GzipReader::ReadBytes(uint64_t n) {
  Bytes out;
  while (out.size() < n) {
    const size_t step = size_t(std::min<uint64_t>(n - out.size(), kChunk));
    const size_t at = out.size();
    out.resize(at + step);
    auto st = ReadFull(std::span<uint8_t>(out.data() + at, step));
    if (!st) {
      // ReadFull sees each step as a new read and reports a plain end of file at a step boundary.
      // With earlier steps already filled, the value was cut short, so the error is changed to say
      // so.
      if (at > 0 && Is(st.error(), ErrEOF)) return Fail(ErrUnexpectedEOF);
      return std::unexpected(st.error());
    }
  }
  return out;
}

// Returns the value and the number of bytes it took, marker included. The bytes 253, 0x2c, 0x01
// give 300 and 3; a first byte of 252 or less gives itself and 1.
Result<std::pair<uint64_t, int>> readVarIntFrom(GzipReader& r) {
  uint8_t b[1];
  KWO_TRY(r.ReadFull(b));
  int width = 0;
  if (b[0] == 253) width = 2;
  else if (b[0] == 254) width = 4;
  else if (b[0] == 255) width = 8;
  if (width == 0) return std::pair<uint64_t, int>{b[0], 1};
  uint8_t buf[8] = {};
  auto st = r.ReadFull(std::span<uint8_t>(buf, size_t(width)));
  if (!st) return std::unexpected(st.error());
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | buf[i];
  return std::pair<uint64_t, int>{v, width + 1};
}

// Must be the first read on the stream, and leaves it at the block index count where
// readSnapshotBody starts. The magic is checked before anything else is interpreted.
Result<SnapshotHeader> readSnapshotHeader(GzipReader& r) {
  uint8_t magic[5];
  KWO_TRY(r.ReadFull(magic));
  if (std::string_view(reinterpret_cast<const char*>(magic), 5) != kSnapshotMagic) return Fail(ErrBadSnapshotMagic);
  SnapshotHeader h;
  uint8_t le[8];
  KWO_TRY(r.ReadFull(le));
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | le[i];
  h.Height = int64_t(v);
  KWO_TRY(r.ReadFull(h.BestHash));
  KWO_TRY(r.ReadFull(h.UTXOHash));
  return h;
}

// Turns the rest of the stream into one write batch and touches no database. The caller gets the
// batch only if the digest of the pairs equals the header's, so a mismatch leaves nothing to
// write.
Result<SnapshotImport> readSnapshotBody(GzipReader& r, const SnapshotHeader& h) {
  SnapshotImport out;
  auto entries = readVarIntFrom(r);
  if (!entries) return std::unexpected(entries.error());
  out.Entries = entries->first;
  for (uint64_t i = 0; i < out.Entries; ++i) {
    Hash32 hash{};
    KWO_TRY(r.ReadFull(hash));
    auto len = readVarIntFrom(r);
    if (!len) return std::unexpected(len.error());
    auto raw = r.ReadBytes(len->first);
    if (!raw) return std::unexpected(raw.error());
    // A record that does not decode is kept under its key but names no canonical height.
    if (auto bi = chain::DecodeBI(hash, *raw)) out.Batch.Put(dbkeys::CanonHeight(bi->Height), ByteSpan(hash));
    out.Batch.Put(dbkeys::BlockIndex(hash), std::move(*raw));
  }
  // Makes the snapshot's block the chain head. It belongs to the same batch as the index records
  // and the unspent set, so all of them go to the store in one write.
  out.Batch.Put(dbkeys::MetaHead(), ByteSpan(h.BestHash));
  auto pairs = readVarIntFrom(r);
  if (!pairs) return std::unexpected(pairs.error());
  out.Pairs = pairs->first;
  Sha256Stream sha;
  for (uint64_t i = 0; i < out.Pairs; ++i) {
    auto klen = readVarIntFrom(r);
    if (!klen) return std::unexpected(klen.error());
    auto key = r.ReadBytes(klen->first);
    if (!key) return std::unexpected(key.error());
    auto vlen = readVarIntFrom(r);
    if (!vlen) return std::unexpected(vlen.error());
    auto val = r.ReadBytes(vlen->first);
    if (!val) return std::unexpected(val.error());
    // Both parts are hashed before the value is moved into the batch, since the move leaves val
    // without its contents.
    sha.Add(ByteSpan(*key));
    sha.Add(ByteSpan(*val));
    out.Batch.Put(std::string(key->begin(), key->end()), std::move(*val));
  }
  const Hash32 got = sha.Sum();
  if (got != h.UTXOHash)
    return Fail(Sprintf("snapshot utxo hash mismatch at height %d: computed %s != header %s", h.Height,
                        HexEncode(got), HexEncode(h.UTXOHash)));
  return out;
}

// A RocksDB directory wins over a file-store map when both exist, and RocksDB is also the answer
// for a path that holds neither, as on a first import. The error_code overloads make a missing
// path count as false instead of throwing.
std::string snapshotBackend(const std::string& dbPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(fs::path(dbPath) / store::kRocksDBBackend, ec)) return std::string(store::kRocksDBBackend);
  if (fs::exists(fs::path(dbPath) / store::kFileKVMapName, ec)) return std::string(store::kFileKVBackend);
  return std::string(store::kRocksDBBackend);
}

int runSnapshotExport(std::span<const std::string> args, const CmdStreams& io) {
  cli::FlagSet fs("snapshot-export");
  fs.SetOutput(io.err);
  std::string net, datadir, out;
  int64_t height = -1;
  fs.StringVar(net, "net", "mainnet", "mainnet");
  fs.StringVar(datadir, "datadir", "./data", "data dir");
  fs.IntVar(height, "height", -1, "checkpoint height (default: current tip)");
  fs.StringVar(out, "out", "", "output file (default: snapshot_<height>.bin.gz)");
  fs.ParseOrExit(args);

  auto p = params::FromString(net);
  if (!p) return fail(io, p.error());
  const std::string path = chainDBPath(*p, datadir, "");
  // An export reads a node's chain; without one it stops before creating anything.
  const std::string backend = snapshotBackend(path);
  if (!chainDBExists(path, backend))
    return fail(io, Error(ErrNoChainDB, Sprintf("no chain database at %s (backend %s)", path, backend)));
  auto db = openSnapshotDB(path);
  if (!db) return fail(io, db.error());
  // The result is examined only after the database is closed, so both outcomes close it. An export
  // error is then reported ahead of a close error.
  auto r = exportSnapshot(*db, *p, height, out);
  auto closed = db->Close();
  if (!r) return fail(io, r.error());
  if (!closed) return fail(io, closed.error());

  const std::string best = HexEncode(r->best), uh = HexEncode(r->utxoHash);
  putLine(io.out, "✅ snapshot-export ok");
  putLine(io.out, Sprintf("  db: %s", path));
  putLine(io.out, Sprintf("  height: %d", r->height));
  putLine(io.out, Sprintf("  besthash: %s", best));
  putLine(io.out, Sprintf("  utxos: %d", r->pairs));
  putLine(io.out, Sprintf("  blockindex entries: %d (down to anchor %d)", r->entries, r->anchor));
  putLine(io.out, Sprintf("  utxo_hash: %s", uh));
  putLine(io.out, Sprintf("  out: %s", out));
  putLine(io.out, "");
  // The values printed here are the ones snapshot-import compares through params::Checkpoint, so
  // the snippet must be compiled in before this file can be imported without -unsafe.
  putLine(io.out, "--- checkpoint snippet (paste into params/checkpoints) ---");
  putLine(io.out, Sprintf("  height=%d", r->height));
  putLine(io.out, Sprintf("  besthash=%s", best));
  putLine(io.out, Sprintf("  utxohash=%s", uh));
  putLine(io.out, Sprintf("  // snapshot checkpoint for %s at height %d", p->Net, r->height));
  putLine(io.out, "  params::checkpoints()[std::string(params::Mainnet)] = {");
  putLine(io.out, Sprintf("    {%d, params::CheckpointInfo{.BestHash = params::mustHex32(\"%s\"), "
                          ".UTXOSetHash = params::mustHex32(\"%s\")}},",
                          r->height, best, uh));
  putLine(io.out, "  };");
  return 0;
}

// Runs in two stages: read and check the file completely, then open the database and write once.
// Every failure reported here returns 2.
int runSnapshotImport(std::span<const std::string> args, const CmdStreams& io) {
  cli::FlagSet fs("snapshot-import");
  fs.SetOutput(io.err);
  std::string net, datadir, in;
  bool unsafe = false;
  fs.StringVar(net, "net", "mainnet", "mainnet");
  fs.StringVar(datadir, "datadir", "./data", "data dir");
  fs.StringVar(in, "in", "", "input snapshot file (.bin.gz)");
  fs.BoolVar(unsafe, "unsafe", false, "allow import without a compiled checkpoint match");
  fs.ParseOrExit(args);
  if (in.empty()) return fail(io, Error("usage: snapshot-import -in <snapshot.bin.gz>"));

  auto p = params::FromString(net);
  if (!p) return fail(io, p.error());
  const std::string path = chainDBPath(*p, datadir, "");
  // The whole file is read and checked before the database is opened: a bad or missing file
  // leaves the data directory as it was (none, when there was none), and the batch is held in
  // memory until its one write anyway.
  auto read = [&]() -> Result<std::pair<SnapshotHeader, SnapshotImport>> {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(in.c_str(), "rb"), &std::fclose);
    if (!f) return Fail(Sprintf("open %s: %s", in, std::strerror(errno)));
    GzipReader gz(f.get());
    auto h = readSnapshotHeader(gz);
    if (!h) return std::unexpected(h.error());
    // The header is compared with the compiled row before the much longer body is read. The row
    // fixes the unspent set's hash in the header, and readSnapshotBody then holds the pairs to
    // that hash. With -unsafe only this comparison is skipped; the pairs must still match the
    // header.
    if (!unsafe) {
      auto row = params::Checkpoint(p->Net, h->Height);
      if (!row)
        return Fail(Sprintf("no compiled checkpoint for height %d on %s (use -unsafe to bypass)", h->Height, p->Net));
      if (row->BestHash != h->BestHash)
        return Fail(Sprintf("checkpoint mismatch: height %d besthash %s != %s", h->Height, HexEncode(h->BestHash),
                            HexEncode(row->BestHash)));
      if (row->UTXOSetHash != h->UTXOHash)
        return Fail(Sprintf("checkpoint utxo mismatch: height %d utxo %s != %s", h->Height, HexEncode(h->UTXOHash),
                            HexEncode(row->UTXOSetHash)));
    }
    auto body = readSnapshotBody(gz, *h);
    if (!body) return std::unexpected(body.error());
    return std::pair{*h, std::move(*body)};
  };
  auto r = read();
  if (!r) return fail(io, r.error());
  auto db = openSnapshotDB(path);
  if (!db) return fail(io, db.error());
  auto wrote = db->WriteBatch(r->second.Batch);
  // Closed before either result is looked at, so a failed write does not leave the database open;
  // the write error is reported first.
  auto closed = db->Close();
  if (!wrote) return fail(io, wrote.error());
  if (!closed) return fail(io, closed.error());
  const auto& [h, body] = *r;
  putLine(io.out, "✅ snapshot-import ok");
  putLine(io.out, Sprintf("  db: %s", path));
  putLine(io.out, Sprintf("  height: %d", h.Height));
  putLine(io.out, Sprintf("  besthash: %s", HexEncode(h.BestHash)));
  putLine(io.out, Sprintf("  utxo_hash: %s", HexEncode(h.UTXOHash)));
  putLine(io.out, Sprintf("  blockindex entries: %d", body.Entries));
  putLine(io.out, Sprintf("  utxos: %d", body.Pairs));
  return 0;
}

int cmdSnapshotExport(std::span<const std::string> args) { return runSnapshotExport(args, CmdStreams{}); }
int cmdSnapshotImport(std::span<const std::string> args) { return runSnapshotImport(args, CmdStreams{}); }

}  // namespace kwo::cmd
