/*
 * Tests the search for a manifest above a directory on real temporary trees: one case finds it two
 * levels up, the other climbs to the root without finding any.
 */
#include "check/enclosing_manifest.h"

#include <fcntl.h>

#include <string>

#include "base/unique_fd.h"
#include "gtest/gtest.h"
#include "testing/test_tree.h"

namespace payload {
namespace {

TEST(FindEnclosingManifestTest, FindsTheNearestManifestAbove) {
  fstest::TempDir dir;
  fstest::MakeFile(dir / "payload.json", "{}");
  fstest::MakeDirectory(dir / "a");
  fstest::MakeDirectory(dir / "a/b");
  const UniqueFd fd(::open((dir / "a/b").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(fd.valid());
  Result<EnclosingManifest> found =
      FindEnclosingManifest(FsPath(dir / "a/b"), fd.get());
  ASSERT_TRUE(found.ok()) << found.error().message;
  // Both components of "a/b" are dropped, so the name is the plain temporary path, not one ending
  // in "/../..".
  EXPECT_EQ(found->directory.bytes(), dir.path());
  EXPECT_EQ(found->below.bytes(), "a/b");
}

TEST(FindEnclosingManifestTest, NoneAboveSaysSo) {
  fstest::TempDir dir;
  // Holds only while no directory above the temporary one has a payload.json, since the search
  // goes on to the root.
  fstest::MakeDirectory(dir / "a");
  const UniqueFd fd(::open((dir / "a").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(fd.valid());
  const FsPath name(dir / "a");
  Result<EnclosingManifest> found = FindEnclosingManifest(name, fd.get());
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message,
            "no payload.json above " + MessageText(name));
  EXPECT_EQ(found.error().code, 0);
}

}  // namespace
}  // namespace payload
