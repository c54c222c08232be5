/*
 * Exercises file helpers inside a temporary directory. It covers atomic writes that replace
 * content whole with mode 0600 and leave no extra file, and size-capped setting reads that trim
 * whitespace. It also covers checked reads that tell a missing path from an unreadable one, and
 * creation of nested directories with mode 0700.
 */
#include "base/fileio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testutil.h"

namespace kivora {
namespace {

using testing::TempDir;

TEST(FileIO, AtomicWriteReplacesWholeAndSetsMode) {
  TempDir dir;
  auto p = dir.path() / "memo";
  testing::WriteFile(p, "old content that is longer");
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(p, "new").ok());
  EXPECT_EQ(testing::ReadFile(p), "new");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  int files = 0;
  // Counting regular files catches any temporary file left next to the target.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(FileIO, AtomicWriteFailsCleanlyInMissingDirectory) {
  TempDir dir;
  Error e = WriteFileAtomic(dir.path() / "nope" / "file", "x");
  EXPECT_FALSE(e.ok());
}

TEST(FileIO, SettingCapIsInclusive) {
  TempDir dir;
  struct Case {
    std::string content;
    uint64_t cap;
    std::string want;
  };
  // The cap is inclusive: 512 bytes with cap 512 is kept, while 513 bytes reads as empty rather
  // than cut. Surrounding spaces and the newline are trimmed away.
  const Case cases[] = {
      {std::string(512, 'a'), 512, std::string(512, 'a')},
      {std::string(513, 'a'), 512, ""},
      {"  https://r.example  \n", 512, "https://r.example"},
      {"", 16, ""},
  };
  for (const auto& c : cases) {
    testing::WriteFile(dir.path() / "relay", c.content);
    EXPECT_EQ(LoadSetting(dir.path(), "relay", c.cap), c.want) << c.content.size();
  }
  EXPECT_EQ(LoadSetting(dir.path(), "missing", 100), "");
  // A directory in place of the file reads as empty, not as an error.
  std::filesystem::create_directory(dir.path() / "name");
  EXPECT_EQ(LoadSetting(dir.path(), "name", 256), "");
}

TEST(FileIO, ReadFileCheckedTellsMissingFromUnreadable) {
  TempDir dir;
  testing::WriteFile(dir.path() / "f", "abcd");
  auto ok = ReadFileChecked(dir.path() / "f", 4);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "abcd");

  // A 4-byte file with a cap of 3 fails with kErrFileTooBig, so the cap is the largest size still
  // allowed.
  auto big = ReadFileChecked(dir.path() / "f", 3);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().Is(kErrFileTooBig));

  auto missing = ReadFileChecked(dir.path() / "none", 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kErrFileNotFound));

  // A directory exists but cannot be read as a file: not "missing".
  std::filesystem::create_directory(dir.path() / "d");
  auto isdir = ReadFileChecked(dir.path() / "d", 100);
  ASSERT_FALSE(isdir.ok());
  EXPECT_FALSE(isdir.error().Is(kErrFileNotFound));
}

TEST(FileIO, MakeDirPrivateCreatesParentsWith0700) {
  TempDir dir;
  auto deep = dir.path() / "a" / "b" / "kivora";
  ASSERT_TRUE(MakeDirPrivate(deep).ok());
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call on an existing directory succeeds, but a path that is a regular file fails.
  EXPECT_TRUE(MakeDirPrivate(deep).ok());  // already there
  testing::WriteFile(dir.path() / "file", "x");
  EXPECT_FALSE(MakeDirPrivate(dir.path() / "file").ok());
}

}  // namespace
}  // namespace kivora
