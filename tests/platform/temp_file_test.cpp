/*
 * Exercises CreateTemp with the write, sync, close and rename steps that replace a file, then
 * RootDir::Remove on a tree whose links lead out of the root. An Error that converts to false
 * means success, so EXPECT_FALSE on Rename or Remove asserts that the call worked.
 */
#include "platform/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <string>

#include "platform/fs.h"
#include "platform/rooted_open.h"
#include "testing/temp_tree.h"

namespace zelvora::platform {
namespace {

using zelvora::testing::TempTree;

TEST(TempFile, UniqueNamesWrittenAndRenamedIntoPlace) {
  TempTree tree;
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    auto f = CreateTemp(tree.path(), ".tmp-");
    ASSERT_TRUE(f.has_value()) << f.error().text();
    names.insert(f->name());
    EXPECT_TRUE(std::regex_match(f->name(), std::regex(".*/\\.tmp-[0-9]+"))) << f->name();
    struct stat st;
    ASSERT_EQ(fstat(f->handle(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The set drops duplicates, so 50 entries mean that no name was given twice.
  EXPECT_EQ(names.size(), 50u);

  auto f = CreateTemp(tree.path(), ".tmp-");
  ASSERT_TRUE(f.has_value());
  ASSERT_FALSE(WriteAll(*f, "içerik"));
  ASSERT_FALSE(Sync(*f));
  const std::string tmp = f->name();
  ASSERT_FALSE(f->Close());
  tree.File("final.jpg", "eski");
  // The target already holds "eski"; the rename has to replace it rather than fail.
  ASSERT_FALSE(Rename(tmp, tree.Path("final.jpg")));
  EXPECT_EQ(ReadFile(tree.Path("final.jpg")).value_or(""), "içerik");
  // The first rename used up the temporary name, so a second one finds nothing to move.
  Error err = Rename(tmp, tree.Path("x"));
  EXPECT_TRUE(Is(err, ErrNotExist)) << err.text();
  EXPECT_FALSE(Remove(tree.Path("final.jpg")));
  EXPECT_TRUE(Is(Remove(tree.Path("final.jpg")), ErrNotExist));
  EXPECT_TRUE(Is(CreateTemp(tree.Path("no/folder"), ".tmp-").error(), ErrNotExist));
}

TEST(RootDirRemove, RemovesInsideOnlyAndNeverThroughALink) {
  TempTree tree;
  tree.File("outside/secret.txt", "secret");
  tree.File("root/ab/file.jpg", "x");
  tree.File("root/ab/other.jpg", "x");
  tree.Link("root/ab/link.jpg", "../../outside/secret.txt");
  tree.Link("root/cd", "../outside");
  tree.Dir("root/ef");
  auto dir = RootDir::Open(tree.Path("root"));
  ASSERT_TRUE(dir.has_value());

  EXPECT_FALSE(dir->Remove("ab/file.jpg"));
  EXPECT_FALSE(Lstat(tree.Path("root/ab/file.jpg")).has_value());
  // A link is removed itself; its target stays.
  EXPECT_FALSE(dir->Remove("ab/link.jpg"));
  EXPECT_TRUE(Lstat(tree.Path("outside/secret.txt")).has_value());
  // A link on the way, "..", and absolute paths are refused.
  for (const char* rel : {"cd/secret.txt", "../outside/secret.txt", "ab/../../outside/secret.txt", "/etc/passwd"}) {
    // All four targets are refused with the same error, whether the way out is a link, ".." or a
    // leading slash; the third path even begins in a real folder of the root.
    Error err = dir->Remove(rel);
    EXPECT_TRUE(Is(err, ErrEscapesRoot)) << rel << ": " << err.text();
  }
  EXPECT_TRUE(Lstat(tree.Path("outside/secret.txt")).has_value());
  EXPECT_TRUE(Is(dir->Remove("ab/none.jpg"), ErrNotExist));
  // An empty folder is removed by the same call as a file.
  EXPECT_FALSE(dir->Remove("ef"));
  EXPECT_FALSE(Lstat(tree.Path("root/ef")).has_value());
  EXPECT_TRUE(Lstat(tree.Path("root/ab/other.jpg")).has_value());
}

}  // namespace
}  // namespace zelvora::platform
