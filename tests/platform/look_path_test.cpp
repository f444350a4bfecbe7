#include "platform/look_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/scoped_env.h"
#include "testing/temp_tree.h"

namespace zelvora::platform {
namespace {

// Runs in the given folder for the scope of a test.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(LookPath, SearchesPathButNeverTheCurrentFolder) {
  testing::TempTree tree;
  const std::string tool = tree.File("bin/aracim", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  const std::string later = tree.File("sonra/aracim", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(later.c_str(), 0755), 0);
  tree.File("bin/okunur", "metin");  // not executable
  tree.Dir("bin/klasor");
  ScopedCwd cwd(tree.Path("bin"));

  const struct {
    std::string path_var;
    std::string name;
    std::string want;  // "" when nothing qualifies
  } cases[] = {
      {"/nowhere:" + tree.Path("bin") + ":" + tree.Path("sonra"), "aracim", tool},
      {tree.Path("sonra") + ":" + tree.Path("bin"), "aracim", later},  // the first folder wins
      {tree.Path("bin/") + "/", "aracim", tool},                       // found paths are cleaned
      {"", "aracim", ""},
      // Empty, "." and relative entries would find it in the current folder.
      {":.:bin:../bin", "aracim", ""},
      {tree.Path("bin"), "okunur", ""},
      {tree.Path("bin"), "klasor", ""},
      {tree.Path("bin"), "", ""},
      {tree.Path("bin"), " aracim", ""},  // taken as it is
      // A name with a folder part names that file, made absolute.
      {"", "./aracim", tool},
      {"", tool, tool},
      {tree.Path("bin"), "./okunur", ""},
      {tree.Path("bin"), "../bin/klasor", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path_var + " name=" + c.name);
    testing::ScopedEnv path("PATH", c.path_var);
    auto found = LookPath(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(found.has_value()) << *found;
      EXPECT_TRUE(Is(found.error(), ErrExecutableNotFound));
      EXPECT_EQ(found.error().text(), "\"" + c.name + "\" çalıştırılabilir değil");
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().text();
      EXPECT_EQ(*found, c.want);
    }
  }
}

TEST(LookPath, WithoutAPathVariableOnlyNamesWithAFolderAreFound) {
  const char* saved = std::getenv("PATH");
  const std::string old = saved ? saved : "";
  unsetenv("PATH");
  auto bare = LookPath("sh");
  auto named = LookPath("/bin/sh");
  if (saved) setenv("PATH", old.c_str(), 1);
  EXPECT_TRUE(!bare.has_value() && Is(bare.error(), ErrExecutableNotFound));
  ASSERT_TRUE(named.has_value()) << named.error().text();
  EXPECT_EQ(*named, "/bin/sh");
  // The quoting is Go's %q.
  auto odd = LookPath("yok\t\"ad\"");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().text(), "\"yok\\t\\\"ad\\\"\" çalıştırılabilir değil");
}

}  // namespace
}  // namespace zelvora::platform
