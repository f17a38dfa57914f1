#include "ops/disk.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace kwo::ops {
namespace {

TEST(DiskFreeBytes, MatchesTheFileSystemAndReportsMissingPaths) {
  kwo::testing::TempDir dir;
  auto got = DiskFreeBytes(dir.path());
  ASSERT_TRUE(got) << got.error().message();
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
  // Available (unprivileged) blocks in fragment-size units, not the root-reserved free count.
  const uint64_t want = uint64_t(st.f_bavail) * st.f_frsize;
  EXPECT_NEAR(double(*got), double(want), double(64u << 20));  // other writers may move it a little
  EXPECT_GT(*got, 0u);

  auto missing = DiskFreeBytes(dir / "no/such");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error().message();
}

}  // namespace
}  // namespace kwo::ops
