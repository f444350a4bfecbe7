#include "index/path.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/quote.h"
#include "base/strings.h"
#include "platform/rooted_open.h"
#include "testing/temp_tree.h"

namespace zelvora::index {
namespace {

using zelvora::testing::TempTree;

const std::string kOut = "yol arşiv kökünün dışında: ";

TEST(NormalizeRelTest, Table) {
  struct Case {
    std::string in;
    std::string want;  // the normal path, or the error text when err is set
    bool err = false;
  };
  const Case cases[] = {
      {"", ""},
      {"./", ""},
      {".", ""},
      {"/", kOut + "mutlak yol verilemez", true},
      {"a\\b\\", "a/b"},
      {"a/./b//c", "a/b/c"},
      {"a/..", ""},
      {"a/b/../c/", "a/c"},
      {" \t a/b.jpg \n", "a/b.jpg"},
      {"Fotoğraflar/Çocuk Şenliği/İzmir 1.jpg", "Fotoğraflar/Çocuk Şenliği/İzmir 1.jpg"},
      {"..", kOut + "'..' ile üst klasöre çıkılamaz", true},
      {"../x", kOut + "'..' ile üst klasöre çıkılamaz", true},
      {"a/../../b", kOut + "'..' ile üst klasöre çıkılamaz", true},
      {"a\\..\\..\\b", kOut + "'..' ile üst klasöre çıkılamaz", true},
      {"   /x", kOut + "mutlak yol verilemez", true},
      {"\\x", kOut + "mutlak yol verilemez", true},
      {"C:/x", kOut + "sürücü harfiyle mutlak yol verilemez", true},
      {"c:", kOut + "sürücü harfiyle mutlak yol verilemez", true},
      {"C:x", kOut + "sürücü harfiyle mutlak yol verilemez", true},
      {"\\\\server\\share\\x", kOut + "ağ (UNC) yolu verilemez", true},
      {"//server/share", kOut + "ağ (UNC) yolu verilemez", true},
      {std::string("a\0b", 3), kOut + "yolda geçersiz karakter", true},
      // What cleaning brings to the front or the end is checked too.
      {"a/../C:/x", kOut + "sürücü harfiyle mutlak yol verilemez", true},
      {"a/ /", kOut + "yol temizlendikten sonra başında ya da sonunda boşluk kalıyor", true},
      {"a/../ b", kOut + "yol temizlendikten sonra başında ya da sonunda boşluk kalıyor", true},
      {"x/.. /", kOut + "yol temizlendikten sonra başında ya da sonunda boşluk kalıyor", true},
      {"a/ b /c", "a/ b /c"},
  };
  for (const Case& c : cases) {
    auto got = NormalizeRel(c.in);
    if (c.err) {
      ASSERT_FALSE(got) << '"' << c.in << '"';
      EXPECT_EQ(got.error().text(), c.want);
      EXPECT_TRUE(Is(got.error(), ErrOutsideRoot));
    } else {
      ASSERT_TRUE(got) << '"' << c.in << "\": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

class PathOnDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.File("root/a/b.jpg", "jpeg");
    tree_.File("outside/secret.txt", "secret");
    tree_.Link("root/l", "a");
    tree_.Link("root/up", "../outside");
    root_ = tree_.Path("root");
  }
  TempTree tree_;
  std::string root_;
};

TEST_F(PathOnDiskTest, SafeJoin) {
  EXPECT_EQ(*SafeJoin(root_ + "/./a/..//", ""), root_);
  EXPECT_EQ(*SafeJoin(root_, "a\\b.jpg"), root_ + "/a/b.jpg");
  // A segment that does not exist ends the check; the open reports it later.
  EXPECT_EQ(*SafeJoin(root_, "nope/b.jpg"), root_ + "/nope/b.jpg");

  auto link = SafeJoin(root_, "l/b.jpg");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), kOut + "sembolik bağ izlenmez (l)");
  EXPECT_TRUE(Is(link.error(), ErrOutsideRoot));

  auto dotdot = SafeJoin(root_, "../outside/secret.txt");
  ASSERT_FALSE(dotdot);
  EXPECT_TRUE(Is(dotdot.error(), ErrOutsideRoot));

  // A relative root is taken from the current folder.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tree_.path().c_str()), 0);
  auto rel = SafeJoin("root", "a/b.jpg");
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_EQ(*rel, root_ + "/a/b.jpg");

  // The root itself may be a link.
  tree_.Link("root-link", "root");
  EXPECT_EQ(*SafeJoin(tree_.Path("root-link"), "a/b.jpg"), tree_.Path("root-link/a/b.jpg"));
}

TEST_F(PathOnDiskTest, SafeJoinOfTheFileSystemRootKeepsPathsBelowIt) {
  // "/" already ends with the separator; paths below it are not outside it.
  EXPECT_EQ(*SafeJoin("/", ""), "/");
  auto below = SafeJoin("/", root_.substr(1) + "/a/b.jpg");
  ASSERT_TRUE(below) << below.error().text();
  EXPECT_EQ(*below, root_ + "/a/b.jpg");
}

TEST_F(PathOnDiskTest, OpenInRoot) {
  auto f = OpenInRoot(root_, "a\\b.jpg");
  ASSERT_TRUE(f) << f.error().text();
  char buf[16];
  EXPECT_EQ(*f->ReadAt(buf, sizeof buf, 0), 4u);

  auto via_link = OpenInRoot(root_, "l/b.jpg");  // a link that stays inside is followed
  EXPECT_TRUE(via_link) << via_link.error().text();

  auto empty = OpenInRoot(root_, " / ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), kOut + "mutlak yol verilemez");
  auto root_itself = OpenInRoot(root_, "a/..");
  ASSERT_FALSE(root_itself);
  EXPECT_EQ(root_itself.error().text(), kOut + "dosya yolu boş");
  EXPECT_TRUE(Is(root_itself.error(), ErrOutsideRoot));

  for (const char* escape : {"up/secret.txt", "../outside/secret.txt", "C:/x", "\\\\srv\\x", "/etc/hostname"}) {
    auto got = OpenInRoot(root_, escape);
    ASSERT_FALSE(got) << escape;
    EXPECT_TRUE(Is(got.error(), ErrOutsideRoot)) << escape << ": " << got.error().text();
    EXPECT_TRUE(got.error().text().starts_with(kOut)) << got.error().text();
  }

  auto missing = OpenInRoot(root_, "a/none.jpg");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), platform::ErrNotExist));
  EXPECT_FALSE(Is(missing.error(), ErrOutsideRoot));

  auto no_root = OpenInRoot(tree_.Path("absent"), "a/b.jpg");
  ASSERT_FALSE(no_root);
  EXPECT_TRUE(Is(no_root.error(), platform::ErrNotExist));
}

TEST(RelFromAbsTest, Table) {
  EXPECT_EQ(*relFromAbs("/srv/arsiv", "/srv/arsiv"), "");
  EXPECT_EQ(*relFromAbs("/srv/arsiv", "/srv/arsiv/a/b.jpg"), "a/b.jpg");
  EXPECT_EQ(*relFromAbs("/srv/arsiv/", "/srv/arsiv/Şarkılar/ç.mp3"), "Şarkılar/ç.mp3");
  EXPECT_EQ(*relFromAbs("/", "/x/y"), "x/y");
  // Paths that are not clean take the long way and agree with it.
  EXPECT_EQ(*relFromAbs("/srv/arsiv", "/srv/arsiv//a/./b"), "a/b");
  EXPECT_EQ(*relFromAbs("/srv/./arsiv", "/srv/arsiv/a"), "a");
  EXPECT_EQ(*relFromAbs("/srv/arsiv", "/srv/arsiv/a/../b"), "b");
  EXPECT_EQ(*relFromAbs("/srv/arsiv", "/srv/arsiv/a/.."), "");
  EXPECT_FALSE(relBelow("/srv/arsiv", "/srv/arsiv/a/../b"));
  EXPECT_EQ(relBelow("/srv/arsiv", "/srv/arsiv/a b/ç.jpg"), "a b/ç.jpg");
  for (const char* outside : {"/srv", "/srv/arsiv2/x", "/etc/passwd"}) {
    auto got = relFromAbs("/srv/arsiv", outside);
    ASSERT_FALSE(got) << outside;
    EXPECT_TRUE(Is(got.error(), ErrOutsideRoot)) << outside;
  }
  EXPECT_FALSE(relFromAbs("/srv/arsiv", "relative/x"));
}

// A name is reachable exactly when the path that holds it is valid UTF-8 and
// NormalizeRel leaves it as it is, at the top of a root and below a folder.
TEST(ReachableNameTest, AgreesWithWhatAClientCanSendBack) {
  struct Case {
    std::string name;
    bool top, below;  // reachable directly in the root, and below a folder
  };
  const Case cases[] = {
      {"foto.jpg", true, true},
      {"Işık Şehir", true, true},
      {"100% a+b #1 ?.jpg", true, true},
      {"\xef\xbf\xbd.jpg", true, true},   // U+FFFD itself is a letter like any other
      {"k\xf6t\xfc", false, false},        // Latin-1 bytes: JSON sends U+FFFD back
      {"a\xff.jpg", false, false},
      {"\xed\xa0\x80x", false, false},     // an encoded surrogate
      {"ters\\bolu", false, false},        // clients fold a backslash into a slash
      {"son ", false, false},               // white space at the end of the path
      {"son\t", false, false},
      {"son\xc2\xa0", false, false},        // a no-break space is white space too
      {" bas", false, true},                // at the start of the path only at the top
      {"\xe3\x80\x80" "bas", false, true},  // ideographic space
      {"a:b", false, true},                 // read as a drive letter at the top
      {"c:", false, true},
      {":a", true, true},
      {"a b", true, true},
  };
  for (const Case& c : cases) {
    for (bool top : {true, false}) {
      const std::string rel = top ? c.name : "klasor/" + c.name;
      auto normal = NormalizeRel(rel);
      const bool round_trips = ValidUTF8(rel) && normal && *normal == rel;
      EXPECT_EQ(ReachableName(c.name, top), top ? c.top : c.below) << Quote(c.name) << " top=" << top;
      EXPECT_EQ(ReachableName(c.name, top), round_trips) << Quote(c.name) << " top=" << top;
    }
  }
}

}  // namespace
}  // namespace zelvora::index
