/*
 * Pins path handling at two levels. The textual helpers are compared with fixed strings and need
 * no files to exist, while those that ask the system are checked against the real working
 * directory, /proc/self/exe and folders made under the temp directory. JoinPath and DirName also
 * build expected values for other tests here, so a mistake in them can surface as failures
 * elsewhere.
 */
#include "platform/path.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/process.h"

namespace zelvora::platform {
namespace {

// A ".." cancels the name before it: in "a/../.." the first removes a, and the second has nothing
// left to remove, so ".." remains. Nothing lies above the root, so "/a/../.." ends at "/".
TEST(CleanPath, FoldsDotsAndSeparators) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/", "a/b"},
      {"a//b", "a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"a/../..", ".."},
      {"../../a/../b", "../../b"},
      {"a/..", "."},
      {"./a/", "a"},
      {"/ş/ğ/../ü", "/ş/ü"},
      {"a/..b/.c", "a/..b/.c"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(AbsPath, ResolvesAgainstTheWorkingDirectory) {
  auto wd = WorkingDir();
  ASSERT_TRUE(wd);
  EXPECT_EQ(*AbsPath("/x/../y/"), "/y");
  EXPECT_EQ(*AbsPath("a/b/.."), JoinPath(*wd, "a"));
  EXPECT_EQ(*AbsPath(""), *wd);
  EXPECT_EQ(*AbsPath(".."), DirName(*wd));
}

TEST(JoinAndDir, CleanTheirResults) {
  EXPECT_EQ(JoinPath("/a/", "b/c/"), "/a/b/c");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("/a", "../b"), "/b");
  EXPECT_EQ(DirName("/opt/zv/zelvora"), "/opt/zv");
  EXPECT_EQ(DirName("/zelvora"), "/");
  EXPECT_EQ(DirName("zelvora"), ".");
  // The trailing slash leaves an empty last element, so b still counts as part of the folder.
  EXPECT_EQ(DirName("a/b/"), "a/b");
}

TEST(ExePath, NamesThisTestProgram) {
  std::string exe = ExePath();
  ASSERT_TRUE(IsAbsPath(exe)) << exe;
  // Tied to the name the test program is built under; renaming that target means changing this
  // string.
  EXPECT_EQ(std::filesystem::path(exe).filename(), "t_platform_path_test");
  EXPECT_EQ(std::filesystem::canonical(exe), std::filesystem::canonical("/proc/self/exe"));
}

TEST(Files, ReadFileAndIsDir) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zvpath-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  std::string file = JoinPath(dir, "veri");
  std::string content(200000, 'z');
  // The distinct tail after 200000 equal bytes shows up a read that stops early.
  content += "son";
  FILE* f = std::fopen(file.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);

  auto got = ReadFile(file);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, content);
  EXPECT_EQ(*IsDir(dir), true);
  EXPECT_EQ(*IsDir(file), false);

  auto missing = ReadFile(JoinPath(dir, "yok"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  // Tests the result, not a value inside it: a missing path is a failure, not an answer of false.
  EXPECT_FALSE(IsDir(JoinPath(dir, "yok")));

  auto of_dir = ReadFile(dir);
  ASSERT_FALSE(of_dir);
  EXPECT_FALSE(Is(of_dir.error(), ErrNotExist));
  EXPECT_EQ(of_dir.error().text(), "Is a directory");
  std::filesystem::remove_all(dir);
}

TEST(Files, MkdirAllMakesMissingLevelsOnly) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zvmkdir-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  // The umask decides the mode checked below: 0777 without 022 is 0755. It belongs to the whole
  // process, so the old one is put back at the end.
  mode_t old_mask = ::umask(022);
  std::string deep = JoinPath(dir, "a/b//ç");
  EXPECT_FALSE(MkdirAll(deep));
  EXPECT_FALSE(MkdirAll(deep));  // existing: still success
  struct stat st;
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::string file = JoinPath(dir, "dosya");
  std::fclose(std::fopen(file.c_str(), "wb"));
  // The error names the path asked for, although the obstacle is its parent.
  Error below = MkdirAll(JoinPath(file, "x"));
  EXPECT_EQ(below.text(), "mkdir " + JoinPath(file, "x") + ": Not a directory");
  EXPECT_EQ(MkdirAll(file).text(), "mkdir " + file + ": Not a directory");
  ::umask(old_mask);
  std::filesystem::remove_all(dir);
}

TEST(IsAtOrBelowTest, Table) {
  EXPECT_TRUE(IsAtOrBelow("/a/b", "/a/b"));
  EXPECT_TRUE(IsAtOrBelow("/a/b/c", "/a/b"));
  // A shared prefix is not enough; the match must end at a segment boundary.
  EXPECT_FALSE(IsAtOrBelow("/a/bc", "/a/b"));
  EXPECT_FALSE(IsAtOrBelow("/a/B/c", "/a/b"));
  EXPECT_FALSE(IsAtOrBelow("/a", "/a/b"));
  EXPECT_TRUE(IsAtOrBelow("/x", "/"));
}

}  // namespace
}  // namespace zelvora::platform
