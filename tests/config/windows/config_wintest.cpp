// The configuration on Windows: drive paths in the file, the preview folder
// against the roots with the system's case rules, and the roots' check on
// folders with Turkish names.
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "platform/windows/win_temp.h"

namespace zelvora::config {
namespace {

std::string file(const std::string& root, const std::string& thumbs) {
  return "api_secret: '0123456789abcdef0123456789abcdef'\n"
         "roots:\n"
         "  - id: arsiv\n"
         "    label: Arşiv\n"
         "    path: '" + root + "'\n"
         "thumbs_dir: '" + thumbs + "'\n"
         "db_path: 'C:\\zelvora\\zelvora.db'\n";
}

TEST(ConfigWin, DrivePathsAndTheOverlapOfThePreviewFolderInAnyCase) {
  auto ok = Parse(file("D:\\Arşiv", "C:\\zelvora\\onizleme"));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->Roots.at(0).Path, "D:\\Arşiv");
  EXPECT_FALSE(ok->Validate()) << ok->Validate().text();

  // Windows compares paths without regard to case: the preview folder lies in the root.
  auto inside = Parse(file("D:\\Arsiv", "d:\\ARSIV\\onizleme"));
  ASSERT_TRUE(inside.has_value()) << inside.error().text();
  const Error err = inside->Validate();
  EXPECT_NE(err.text().find("arşiv kökünün içinde olamaz"), std::string::npos) << err.text();
}

TEST(ConfigWin, RootsAreCheckedOnTheDisk) {
  testing::WinTemp tmp;
  tmp.Dir("Arşiv ğüş");
  auto c = Parse(file(tmp.Path("Arşiv ğüş"), tmp.Path("önizleme")));
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_FALSE(c->CheckRoots()) << c->CheckRoots().text();
  auto missing = Parse(file(tmp.Path("yok"), tmp.Path("önizleme")));
  ASSERT_TRUE(missing.has_value());
  const Error err = missing->CheckRoots();
  EXPECT_NE(err.text().find(tmp.Path("yok")), std::string::npos) << err.text();
}

}  // namespace
}  // namespace zelvora::config
