/*
 * Runs one set of tests twice, once for each way of opening a path beneath a root folder, so that
 * the two cannot drift apart. The fixture builds a new tree of files, links and a named pipe for
 * each test, and its open helper picks the method under test from the parameter. Relative paths
 * then go through a RootDir, and the outcome is compared by kind of error, not only by success.
 */
#include "platform/rooted_open.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/temp_tree.h"

namespace zelvora::platform {
namespace {

using zelvora::testing::TempTree;

// Escape and NotExist are matched by error identity; OtherError means a failure that is neither of
// them.
enum class Want { Content, Escape, NotExist, OtherError };

struct Case {
  const char* rel;
  Want want;
  const char* content = "";
};

// Both ways of resolving must agree on every case: the kernel's (openat2) and
// the segment-by-segment walk used where the kernel lacks it.
enum class Way { Kernel, Walk };

class RootedOpenTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, so the Kernel run cannot pass on a machine where
    // openat2 was not exercised.
    if (GetParam() == Way::Kernel && !RootDir::KernelResolvesBeneath()) {
      GTEST_SKIP() << "the kernel has no openat2";
    }
    // <tmp>/root is the root; <tmp>/outside lies beside it.
    tree_.File("outside/secret.txt", "secret");
    tree_.File("root/a/b.txt", "inside");
    tree_.File("root/a/c/d.txt", "deep");
    tree_.File("root/Çalışma/ğüş.txt", "türkçe");
    tree_.Link("root/link_in", "a");                          // a folder inside
    tree_.Link("root/a/link_dotdot", "../a/b.txt");           // climbs and comes back
    // Starting in root/a/c, the target climbs to root, enters link_in, which leads to a, and ends
    // at root/a/b.txt.
    tree_.Link("root/a/c/link_chain", "../../link_in/b.txt"); // link to a path through a link
    tree_.Link("root/link_up", "../outside");                 // a folder outside
    tree_.Link("root/link_abs", tree_.Path("outside/secret.txt"));
    tree_.Link("root/a/link_esc", "../../outside/secret.txt");
    tree_.Link("root/link_root_abs", tree_.Path("root/a/b.txt"));  // absolute, even if inside
    // Points at itself, so resolving it can never finish and has to fail by a limit on links.
    tree_.Link("root/loop", "loop");
    tree_.Link("root/dangling", "nothing-here");
    ASSERT_EQ(mkfifo(tree_.Path("root/fifo").c_str(), 0600), 0);
  }

  Result<File> open(const RootDir& dir, std::string_view rel) {
    return GetParam() == Way::Kernel ? dir.OpenFile(rel) : dir.OpenFileByWalk(rel);
  }

  TempTree tree_;
};

TEST_P(RootedOpenTest, OpensInsideAndRefusesEverythingElse) {
  // What counts is where resolving goes, not how the path is spelled.
  // "a/c/../../../outside/secret.txt" climbs three levels from a depth of two and leaves the root,
  // while "link_up/secret.txt" contains no ".." and leaves it through the link. "a/b.txt/x" treats
  // a file as a folder, which is neither an escape nor a missing file.
  const Case cases[] = {
      {"a/b.txt", Want::Content, "inside"},
      {"a/c/d.txt", Want::Content, "deep"},
      {"./a//c/../b.txt", Want::Content, "inside"},
      {"Çalışma/ğüş.txt", Want::Content, "türkçe"},
      {"link_in/b.txt", Want::Content, "inside"},
      {"a/link_dotdot", Want::Content, "inside"},
      {"a/c/link_chain", Want::Content, "inside"},
      {"../outside/secret.txt", Want::Escape},
      {"a/../../outside/secret.txt", Want::Escape},
      {"a/c/../../../outside/secret.txt", Want::Escape},
      {"link_up/secret.txt", Want::Escape},
      {"link_abs", Want::Escape},
      {"a/link_esc", Want::Escape},
      {"link_root_abs", Want::Escape},
      {"/etc/hostname", Want::Escape},
      {"missing.txt", Want::NotExist},
      {"a/missing/x.txt", Want::NotExist},
      {"dangling", Want::NotExist},
      {"loop", Want::OtherError},
      {"a/b.txt/x", Want::OtherError},
  };
  auto dir = RootDir::Open(tree_.Path("root"));
  ASSERT_TRUE(dir) << dir.error().text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto f = open(*dir, c.rel);
    switch (c.want) {
      case Want::Content: {
        ASSERT_TRUE(f) << f.error().text();
        char buf[64];
        auto n = f->ReadAt(buf, sizeof buf, 0);
        ASSERT_TRUE(n) << n.error().text();
        // The buffer is not terminated, so the string takes its length from the count read.
        EXPECT_EQ(std::string(buf, *n), c.content);
        break;
      }
      case Want::Escape:
        ASSERT_FALSE(f);
        EXPECT_TRUE(Is(f.error(), ErrEscapesRoot)) << f.error().text();
        break;
      case Want::NotExist:
        ASSERT_FALSE(f);
        EXPECT_TRUE(Is(f.error(), ErrNotExist)) << f.error().text();
        break;
      case Want::OtherError:
        ASSERT_FALSE(f);
        EXPECT_FALSE(Is(f.error(), ErrEscapesRoot)) << f.error().text();
        EXPECT_FALSE(Is(f.error(), ErrNotExist)) << f.error().text();
        break;
    }
  }
}

TEST_P(RootedOpenTest, NamedPipeOpensWithoutBlocking) {
  auto dir = RootDir::Open(tree_.Path("root"));
  ASSERT_TRUE(dir);
  auto f = open(*dir, "fifo");  // a blocking open would hang here: no writer exists
  ASSERT_TRUE(f) << f.error().text();
  auto info = f->Stat();
  ASSERT_TRUE(info);
  // Opening does not filter by file type; a caller that wants plain files has to ask Stat.
  EXPECT_FALSE(info->IsRegular());
}

TEST_P(RootedOpenTest, RootMayBeALinkAndErrorsNameThePath) {
  // The rule against leaving by a link applies beneath the root, not to the root's own path, which
  // may itself be a link.
  tree_.Link("root-link", "root");
  auto dir = RootDir::Open(tree_.Path("root-link"));
  ASSERT_TRUE(dir) << dir.error().text();
  auto f = open(*dir, "a/b.txt");
  ASSERT_TRUE(f) << f.error().text();
  // The name keeps the root as the caller spelled it, with the link unresolved, and the error text
  // below does the same.
  EXPECT_EQ(f->name(), tree_.Path("root-link/a/b.txt"));

  auto missing = open(*dir, "nope.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + tree_.Path("root-link/nope.txt") + ": No such file or directory");

  auto absent = RootDir::Open(tree_.Path("no-such-root"));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(Is(absent.error(), ErrNotExist));
}

// The generator puts Kernel or Walk in the test names in place of an index, so a failure shows
// which way broke.
INSTANTIATE_TEST_SUITE_P(Ways, RootedOpenTest, ::testing::Values(Way::Kernel, Way::Walk),
                         [](const auto& info) { return info.param == Way::Kernel ? "Kernel" : "Walk"; });

}  // namespace
}  // namespace zelvora::platform
