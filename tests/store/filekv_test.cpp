/*
 * Tests the single-file map store at two levels. The MapFile tests pass byte strings through
 * EncodeMapFile and DecodeMapFile in memory, first intact, then damaged, then with a valid
 * checksum over bad structure. The FileKVOpen test works on a real directory and rewrites the map
 * file between opens to see which states are refused, so each of its steps depends on the file
 * left by the one before.
 */
#include "store/filekv.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "support/tempdir.h"

namespace kwo::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

Bytes ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}
void WriteAll(const std::string& path, ByteSpan b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

TEST(MapFile, RoundTripKeepsBinaryKeysAndEmptyValues) {
  KvMap kv;
  // The explicit length 10 keeps the bytes after the first NUL; built from a plain C string, the
  // key would end after the 6 bytes of "b2:rb:".
  kv.emplace(std::string("b2:rb:\0\0\x3a\xff", 10), Bytes{0, 1, 2});
  kv.emplace("b2:empty", Bytes{});
  kv.emplace("", Bytes{9});
  Bytes enc = EncodeMapFile(kv);
  auto dec = DecodeMapFile(enc);
  ASSERT_TRUE(dec) << dec.error().message();
  EXPECT_EQ(*dec, kv);
  auto empty = DecodeMapFile(EncodeMapFile({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Every single-byte change, every truncation and appended bytes are refused.
TEST(MapFile, DamageIsDetected) {
  KvMap kv{{"b2:a", Bytes{1, 2, 3}}, {"b2:b", Bytes(40, 7)}};
  const Bytes good = EncodeMapFile(kv);
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x01;
    auto r = DecodeMapFile(bad);
    ASSERT_FALSE(r) << "flip at " << i;
    EXPECT_TRUE(Is(r.error(), ErrCorruptMapFile));
  }
  // The cut at 0 matters: the decoder refuses empty input, although FileKV::Open accepts an empty
  // map file as an empty store.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(DecodeMapFile(ByteSpan(good).first(n))) << "cut at " << n;
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(DecodeMapFile(longer));
}

// A file whose checksum is right but whose content is not well formed is still refused before
// any large allocation: a huge entry count, an overlong length, unsorted or repeated keys.
TEST(MapFile, StructureIsChecked) {
  // Appends the SHA-256 of the body, so the decoder gets past the checksum and has to judge the
  // structure itself.
  auto seal = [](Bytes body) {
    uint8_t sum[32];
    unsigned n = 0;
    EVP_Digest(body.data(), body.size(), sum, &n, EVP_sha256(), nullptr);
    body.insert(body.end(), sum, sum + 32);
    return body;
  };
  auto header = [](uint32_t version, uint64_t count) {
    Bytes b = ToBytes("KWOKVMAP");
    PutU32LE(b, version);
    PutU64LE(b, count);
    return b;
  };
  // The claimed value length is separate from the bytes really appended, so an entry can lie: 1000
  // claimed with 3 present must be refused.
  auto entry = [](Bytes& b, std::string_view k, uint32_t vlen_claim, size_t vlen_real) {
    PutU32LE(b, uint32_t(k.size()));
    Append(b, AsBytes(k));
    PutU32LE(b, vlen_claim);
    b.insert(b.end(), vlen_real, 0xAA);
  };
  struct Case {
    const char* name;
    Bytes file;
    const char* want;
  };
  Bytes huge = header(1, ~uint64_t(0));
  Bytes version = header(2, 0);
  Bytes overlong = header(1, 1);
  entry(overlong, "b2:a", 1000, 3);
  Bytes unsorted = header(1, 2);
  entry(unsorted, "b2:b", 1, 1);
  entry(unsorted, "b2:a", 1, 1);
  Bytes repeated = header(1, 2);
  entry(repeated, "b2:a", 1, 1);
  entry(repeated, "b2:a", 1, 1);
  Bytes ok = header(1, 1);
  entry(ok, "b2:a", 1, 1);
  const Case cases[] = {
      {"huge count", seal(huge), "filekv: corrupt map file: entry count exceeds file size"},
      {"version", seal(version), "filekv: corrupt map file: unsupported version 2"},
      {"overlong value", seal(overlong), "filekv: corrupt map file: value length exceeds file size"},
      {"unsorted", seal(unsorted), "filekv: corrupt map file: keys out of order"},
      {"repeated", seal(repeated), "filekv: corrupt map file: keys out of order"},
  };
  for (const auto& c : cases) {
    auto r = DecodeMapFile(c.file);
    ASSERT_FALSE(r) << c.name;
    // Comparing the exact message proves that each file is refused for its own defect and not for
    // some other one.
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // The control case: the same helpers build a file that decodes, so the refusals above come from
  // the planted defects.
  EXPECT_TRUE(DecodeMapFile(seal(ok)));
}

// A damaged map file fails the open, with the lock file removed so the operator can repair it;
// an empty file and a leftover temporary file are harmless.
TEST(FileKVOpen, DamagedFileIsRefused) {
  TempDir dir;
  const std::string map = dir / kFileKVMapName;
  {
    auto kv = FileKV::Open(dir.path(), false);
    ASSERT_TRUE(kv);
    ASSERT_TRUE((*kv)->Put("b2:k", Bytes{1}));
    ASSERT_TRUE((*kv)->Close());
  }
  const Bytes good = ReadAll(map);
  ASSERT_GT(good.size(), 40u);
  WriteAll(map + ".tmp", ByteSpan(good).first(good.size() / 2));  // a torn flush left behind
  {
    auto kv = FileKV::Open(dir.path(), true);
    ASSERT_TRUE(kv);
    EXPECT_EQ((*kv)->Get("b2:k")->value(), Bytes{1});
  }
  // Cutting 5 bytes shortens the 32-byte checksum at the end; writer and reader must both refuse
  // the result.
  WriteAll(map, ByteSpan(good).first(good.size() - 5));
  for (bool ro : {false, true}) {
    auto kv = FileKV::Open(dir.path(), ro);
    ASSERT_FALSE(kv);
    EXPECT_TRUE(Is(kv.error(), ErrCorruptMapFile)) << kv.error().message();
    EXPECT_FALSE(fs::exists(dir / kFileKVLockName));
  }
  WriteAll(map, Bytes{});
  auto kv = FileKV::Open(dir.path(), false);
  ASSERT_TRUE(kv);
  EXPECT_FALSE((*kv)->Get("b2:k")->has_value());
  // The next flush replaces the temporary file and the map file.
  ASSERT_TRUE((*kv)->Put("b2:n", Bytes{2}));
  // Checked while the store is still open, so the Put itself has to flush and leave no temporary
  // file.
  EXPECT_FALSE(fs::exists(map + ".tmp"));
  // The mask keeps just the owner bits: read and write must be set and execute clear, while group
  // and other bits are not examined.
  EXPECT_EQ(fs::status(map).permissions() & fs::perms::owner_all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace kwo::store
