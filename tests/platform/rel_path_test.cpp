/*
 * Checks RelPath by table: both paths are compared in cleaned form, and the answer climbs out of
 * what they do not share before descending to the target.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

namespace zelvora::platform {
namespace {

TEST(RelPathTest, Table) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: an error
  };
  // From "/a/b" to "/a/c" the shared part is "/a", so one ".." leaves b. The error rows have no
  // answer from the text alone: one mixes relative and absolute, the other would need the name of
  // the folder that ".." left.
  const Case cases[] = {
      {"/a", "/a", "."},        {"/a", "/a/b/c", "b/c"},   {"/a/b", "/a/c", "../c"},
      {"/a", "/ab", "../ab"},   {"/a/b/", "/a/b/c/", "c"}, {"/", "/x", "x"},
      {"/a/b", "/", "../.."},   {"/a/./b/..", "/a/x", "x"}, {"a", "a/b", "b"},
      {"a", "/a", nullptr},     {"../a", "b", nullptr},
  };
  for (const Case& c : cases) {
    auto got = RelPath(c.base, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.base << " " << c.target;
    } else {
      ASSERT_TRUE(got) << c.base << " " << c.target;
      EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
    }
  }
}

}  // namespace
}  // namespace zelvora::platform
