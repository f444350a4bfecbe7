/*
 * Checks that RootDir opens and removes only what lies below the folder it was opened on. The
 * fixture puts a\f.txt inside the root and secret.txt beside it, so each test can tell a permitted
 * access from one that got out. The first two tests use plain and hostile spellings of paths; the
 * last two put real junctions and symbolic links on the disk, where the text of the path looks
 * harmless and only the link leads away. Those two skip themselves when the system does not make
 * the link.
 */
#include "platform/rooted_open.h"

// windows.h first: the headers below build on its types.
#include "platform/windows/win_util.h"

#include <winioctl.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/windows/win_temp.h"

namespace zelvora::platform {
namespace {

using testing::WinTemp;

// Collects the file's content up to its end. A read error also ends the loop and gives what came
// before it, so it shows up as a mismatch in the caller's comparison.
std::string readAll(File& f) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = f.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

class RootedOpenWin : public ::testing::Test {
 protected:
  void SetUp() override {
    t.Dir("root");
    t.Dir("root\\a");
    t.File("root\\a\\f.txt", "hello");
    t.File("secret.txt", "gizli");
    auto r = RootDir::Open(t.Path("root"));
    // A fatal failure in SetUp keeps the test body from running, so the tests can use root without
    // checking it.
    ASSERT_TRUE(r) << r.error().text();
    root.emplace(std::move(*r));
  }
  // Declared before root and so destroyed after it: the opened root is let go before its folder is
  // deleted.
  WinTemp t;
  std::optional<RootDir> root;
};

TEST_F(RootedOpenWin, OpensBelowTheRootAndRefusesEveryWayOut) {
  struct Case {
    std::string rel;
    std::string want;  // the content, or "escape", "missing", "error"
  };
  const std::vector<Case> cases = {
      {"a/f.txt", "hello"},
      {"a\\f.txt", "hello"},
      {"a/./../a//f.txt", "hello"},
      {"A\\F.TXT", "hello"},  // names match without regard to case
      {"../secret.txt", "escape"},
      {"a/../../secret.txt", "escape"},
      {"..\\secret.txt", "escape"},
      {"\\secret.txt", "escape"},
      {"/secret.txt", "escape"},
      {t.Path("secret.txt"), "escape"},  // "C:\...": a drive
      {"C:secret.txt", "escape"},
      {"\\\\localhost\\C$\\secret.txt", "escape"},
      {"\\\\?\\" + t.Path("secret.txt"), "escape"},
      {"a/f.txt:stream", "escape"},
      {"missing.txt", "missing"},
      {"a/f.txt/x", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto f = root->OpenFile(c.rel);
    if (c.want == "escape") {
      ASSERT_FALSE(f);
      EXPECT_TRUE(f.error().Is(ErrEscapesRoot)) << f.error().text();
    } else if (c.want == "missing") {
      ASSERT_FALSE(f);
      EXPECT_TRUE(f.error().Is(ErrNotExist)) << f.error().text();
    } else if (c.want == "error") {
      ASSERT_FALSE(f);
      // A file used as a folder must fail, but which error it gives is left open as long as it is
      // not reported as an escape.
      EXPECT_FALSE(f.error().Is(ErrEscapesRoot)) << f.error().text();
    } else {
      ASSERT_TRUE(f) << f.error().text();
      EXPECT_EQ(readAll(*f), c.want);
    }
  }
}

TEST_F(RootedOpenWin, RemovesOnlyBelowTheRoot) {
  Error err = root->Remove("../secret.txt");
  EXPECT_TRUE(err.Is(ErrEscapesRoot)) << err.text();
  // The refusal must also have left the file in place.
  EXPECT_TRUE(Lstat(t.Path("secret.txt")));
  ASSERT_FALSE(root->Remove("a/f.txt")) << "remove failed";
  EXPECT_TRUE(Lstat(t.Path("root\\a\\f.txt")).error().Is(ErrNotExist));
  // Works only after f.txt is gone, since the folder has to be empty.
  ASSERT_FALSE(root->Remove("a"));
  EXPECT_TRUE(Lstat(t.Path("root\\a")).error().Is(ErrNotExist));
}

// Makes a junction (a mount point reparse point) at link leading to target;
// the system's error code on failure.
DWORD makeJunction(const std::string& link, const std::string& target) {
  // A junction is an empty folder with reparse data attached, so the folder is made first.
  if (!CreateDirectoryW(LongPath(link).c_str(), nullptr)) return GetLastError();
  const std::wstring sub = L"\\??\\" + Widen(target), print = Widen(target);
  // The buffer holds 8 bytes of header, 8 bytes for four 16-bit offsets and lengths, then both
  // names with their terminators. For the target C:\t the names have 8 and 4 characters: 16 + (8 +
  // 4 + 2) * 2 = 44 bytes, a data length of 36 and a print name offset of 18. The vector starts
  // zeroed, which leaves the reserved field at 6 as 0.
  std::vector<unsigned char> buf(8 + 8 + (sub.size() + print.size() + 2) * sizeof(wchar_t));
  auto put16 = [&](size_t at, size_t v) {
    const auto x = static_cast<USHORT>(v);
    std::memcpy(buf.data() + at, &x, 2);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, buf.size() - 8);                                     // the data's length
  put16(8, 0);                                                  // substitute name: offset, length
  put16(10, sub.size() * sizeof(wchar_t));
  put16(12, (sub.size() + 1) * sizeof(wchar_t));                // print name: offset, length
  put16(14, print.size() * sizeof(wchar_t));
  // Offsets count from byte 16, where the names begin. The terminators are copied too, though the
  // lengths above leave them out.
  std::memcpy(buf.data() + 16, sub.c_str(), (sub.size() + 1) * sizeof(wchar_t));
  std::memcpy(buf.data() + 16 + (sub.size() + 1) * sizeof(wchar_t), print.c_str(), (print.size() + 1) * sizeof(wchar_t));
  // Backup semantics are needed to open a folder at all, and the reparse flag opens the folder
  // itself instead of following it.
  HANDLE h = CreateFileW(LongPath(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD got = 0;
  const bool ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                                  &got, nullptr);
  // Read before CloseHandle, which could overwrite the last error.
  const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(h);
  return err;
}

TEST_F(RootedOpenWin, RefusesAJunctionThatLeavesTheRoot) {
  // The junction leads to the folder above the root, so root\j\secret.txt is the secret file.
  if (DWORD err = makeJunction(t.Path("root\\j"), t.path())) {
    GTEST_SKIP() << "Wine cannot make a junction (FSCTL_SET_REPARSE_POINT): " << WinError("", err).text();
  }
  auto info = Lstat(t.Path("root\\j"));
  if (!info || !info->IsSymlink()) {
    GTEST_SKIP() << "Wine accepted the junction but does not report it as a reparse point";
  }
  // Through the plain path the junction does lead out...
  ASSERT_TRUE(OpenRead(t.Path("root\\j\\secret.txt")));
  // ...and the rooted open refuses it.
  auto f = root->OpenFile("j/secret.txt");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(ErrEscapesRoot)) << f.error().text();
  EXPECT_TRUE(root->Remove("j/secret.txt").Is(ErrEscapesRoot));
}

TEST_F(RootedOpenWin, FollowsSymbolicLinksOnlyInsideTheRoot) {
  struct Link {
    const char* name;
    std::string target;
    DWORD flags;
    std::string want;  // content or "escape"
  };
  // Relative targets count from the link's own folder, here the root: ..\secret.txt leaves it and
  // a\f.txt does not. The empty want of indir marks a link that the loop only creates.
  const std::vector<Link> links = {
      {"abs", t.Path("secret.txt"), 0, "escape"},
      {"up", "..\\secret.txt", 0, "escape"},
      {"in", "a\\f.txt", 0, "hello"},
      {"indir", "a", SYMBOLIC_LINK_FLAG_DIRECTORY, ""},
  };
  for (const Link& l : links) {
    SCOPED_TRACE(l.name);
    // The unprivileged flag lets this work without elevation where developer mode is on.
    if (!CreateSymbolicLinkW(LongPath(t.Path(std::string("root\\") + l.name)).c_str(), Widen(l.target).c_str(),
                             l.flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
      GTEST_SKIP() << "Wine cannot make a symbolic link (CreateSymbolicLinkW): " << WinError("", GetLastError()).text();
    }
    auto info = Lstat(t.Path(std::string("root\\") + l.name));
    if (!info || !info->IsSymlink()) {
      GTEST_SKIP() << "Wine's CreateSymbolicLinkW reported success but made no symbolic link";
    }
    if (l.want.empty()) continue;
    auto f = root->OpenFile(l.name);
    if (l.want == "escape") {
      ASSERT_FALSE(f);
      EXPECT_TRUE(f.error().Is(ErrEscapesRoot)) << f.error().text();
    } else {
      ASSERT_TRUE(f) << f.error().text();
      EXPECT_EQ(readAll(*f), l.want);
    }
  }
  // Here the link is a folder in the middle of the path, not its last part, and is followed
  // because it stays inside.
  auto f = root->OpenFile("indir/f.txt");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(readAll(*f), "hello");
}

}  // namespace
}  // namespace zelvora::platform
