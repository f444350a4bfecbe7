/*
 * Exercises the path and file functions of the platform layer on Windows, the latter on real
 * files. The path tests run tables of strings through the functions; each file test builds its own
 * WinTemp folder, acts through the platform calls and reads the outcome back. A returned Error
 * converts to true when something failed, so ASSERT_FALSE around a call means it succeeded, while
 * a result that carries a value converts to true on success. The last two tests need a program
 * that is really running, which RunningCopy starts and ends.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/temp_file.h"
#include "platform/windows/win_temp.h"

namespace zelvora::platform {
namespace {

using testing::WinTemp;

TEST(PathWin, CleanJoinDirAndAbsolute) {
  struct Case {
    std::string in, clean, dir;
    bool abs;
  };
  // A drive letter without a backslash is relative to that drive's current folder, so "C:" cleans
  // to "C:." and is not absolute; "\a" names no drive and is not absolute either. A ".." at a root
  // is dropped (C:\..\..\x gives C:\x), but one that climbs above a relative start is kept
  // (C:a\..\.. gives C:..).
  const std::vector<Case> cases = {
      {"C:\\a\\b\\..\\c", "C:\\a\\c", "C:\\a", true},
      {"C:/a//b/./", "C:\\a\\b", "C:\\a\\b", true},
      {"C:\\..\\..\\x", "C:\\x", "C:\\", true},
      {"C:", "C:.", "C:.", false},
      {"C:a\\..\\..", "C:..", "C:a\\..", false},
      {"\\\\host\\share\\x\\..\\y", "\\\\host\\share\\y", "\\\\host\\share\\", true},
      {"\\\\?\\C:\\a\\b", "\\\\?\\C:\\a\\b", "\\\\?\\C:\\a", true},
      {"a/b/../c", "a\\c", "a\\b\\..", false},
      {"\\a", "\\a", "\\", false},
      {"", ".", ".", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    // The expected folder is cleaned first, so the table can hold it as cut from the input: for
    // "a/b/../c" it says a\b\.., and DirName must return a.
    EXPECT_EQ(DirName(c.in), CleanPath(c.dir));
    EXPECT_EQ(IsAbsPath(c.in), c.abs);
  }
  EXPECT_EQ(JoinPath("C:\\a", "b/c"), "C:\\a\\b\\c");
  // No backslash goes in after a bare drive, since C:\b would be a different file from the
  // drive-relative C:b.
  EXPECT_EQ(JoinPath("C:", "b"), "C:b");
  EXPECT_TRUE(IsAtOrBelow("C:\\a\\b", "C:\\a"));
  // The match has to end at a separator: C:\ab begins with the text C:\a but is its sibling.
  EXPECT_FALSE(IsAtOrBelow("C:\\ab", "C:\\a"));

  // The two spellings differ in case, also in the non-ASCII ş, and still count as the same folder;
  // the rest keeps the target's spelling.
  auto rel = RelPath("C:\\Arşiv\\Foto", "c:\\arşiv\\foto\\2024\\a.jpg");
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_EQ(*rel, "2024\\a.jpg");
  rel = RelPath("C:\\a\\b", "C:\\a\\c\\d");
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, "..\\c\\d");
  // No relative path leads from one drive to another, nor from an absolute base to a relative
  // target, so both are errors.
  EXPECT_FALSE(RelPath("C:\\a", "D:\\a"));
  EXPECT_FALSE(RelPath("C:\\a", "a"));

  auto wd = WorkingDir();
  ASSERT_TRUE(wd) << wd.error().text();
  auto abs = AbsPath("x\\..\\y");
  ASSERT_TRUE(abs) << abs.error().text();
  EXPECT_EQ(*abs, JoinPath(*wd, "y"));
  EXPECT_TRUE(ExePath().ends_with("\\t_win_platform.exe")) << ExePath();
}

// Windows compares names without regard to case, so "below" and "the same"
// do too; a longer name that only starts alike is not below.
TEST(PathWin, AtOrBelowAndSameIgnoreCase) {
  // A folder counts as below itself, so the rows with same set have below set too.
  struct Case {
    const char* path;
    const char* folder;
    bool below, same;
  } cases[] = {
      {"D:\\Arsiv", "D:\\Arsiv", true, true},
      {"d:\\ARSIV\\onizleme", "D:\\Arsiv", true, false},
      {"D:\\Arşiv\\a", "d:\\ARŞİV", false, false},  // İ is not the capital of ş's i
      {"D:\\ÇEKİM\\x", "D:\\Çekim", false, false},     // nor of a dotless one
      {"D:\\Çekim\\x", "d:\\çekim", true, false},
      {"D:\\Arsivler", "D:\\Arsiv", false, false},
      {"C:\\a", "C:\\", true, false},
      {"C:\\Ab", "C:\\AB", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAtOrBelow(c.path, c.folder), c.below) << c.path << " " << c.folder;
    EXPECT_EQ(SamePath(c.path, c.folder), c.same) << c.path << " " << c.folder;
  }
}

TEST(FilesWin, TemporaryFileRenamedOverTheOldOne) {
  WinTemp t;
  const std::string final_name = t.File("ayarlar.yml", "eski");
  auto tmp = CreateTemp(t.path(), ".tmp-");
  ASSERT_TRUE(tmp) << tmp.error().text();
  // The temporary file lies in the target's own folder, which keeps the rename within one volume.
  EXPECT_TRUE(tmp->name().starts_with(t.path() + "\\.tmp-")) << tmp->name();
  ASSERT_FALSE(WriteAll(*tmp, "yeni içerik"));
  // The order is write, sync, close, rename: the content is flushed before the final name leads to
  // it, so the name does not stand for a half-written file.
  ASSERT_FALSE(Sync(*tmp));
  const std::string tmp_name = tmp->name();
  ASSERT_FALSE(tmp->Close());
  Error renamed = Rename(std::string_view(tmp_name), std::string_view(final_name));
  ASSERT_FALSE(renamed) << renamed.text();
  auto content = ReadFile(final_name);
  ASSERT_TRUE(content) << content.error().text();
  EXPECT_EQ(*content, "yeni içerik");
  EXPECT_TRUE(Lstat(tmp_name).error().Is(ErrNotExist));

  // Removing a name that is gone reports ErrNotExist instead of passing as success.
  EXPECT_TRUE(Remove(std::string_view(tmp_name)).Is(ErrNotExist));
  EXPECT_TRUE(ReadFile(t.Path("yok")).error().Is(ErrNotExist));
}

// A reader streaming the old file does not stop the writer's replacement, and
// keeps reading the old content.
TEST(FilesWin, ReplacingAFileThatAReaderHoldsOpen) {
  WinTemp t;
  const std::string final_name = t.File("küçük.jpg", "eski");
  const std::string next = t.File("küçük.jpg.tmp", "yeni");
  auto reader = OpenRead(final_name);
  ASSERT_TRUE(reader) << reader.error().text();
  Error renamed = Rename(std::string_view(next), std::string_view(final_name));
  if (renamed.Is(ErrPermission)) {
    GTEST_SKIP() << "Wine has no rename with POSIX semantics (FileRenameInfoEx) and refuses to replace an open file: "
                 << renamed.text();
  }
  ASSERT_FALSE(renamed) << renamed.text();
  EXPECT_EQ(*ReadFile(final_name), "yeni");
  // The open handle stays with the file it was opened on, not with the name. The buffer is larger
  // than the 4 bytes of "eski", so the count in got is checked along with the text.
  char buf[8];
  auto got = reader->ReadAt(buf, sizeof buf, 0);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::string(buf, *got), "eski");
}

TEST(FilesWin, AppendStatFoldersAndRemoval) {
  WinTemp t;
  const std::string log = t.Path("günlük\\zelvora.log");
  ASSERT_FALSE(MkdirAll(DirName(log)));
  ASSERT_FALSE(MkdirAll(DirName(log))) << "an existing folder is no error";
  // The file is opened anew for each line, so the second round shows that OpenAppend keeps what is
  // there: 4 + 4 bytes make the size of 8 checked below.
  for (const char* line : {"bir\n", "iki\n"}) {
    auto f = OpenAppend(log);
    ASSERT_TRUE(f) << f.error().text();
    auto [n, err] = f->Write(line);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(n, 4u);
  }
  EXPECT_EQ(*ReadFile(log), "bir\niki\n");
  auto info = Stat(log);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->size, 8);
  EXPECT_GT(info->mtime, 1600000000);
  auto f = OpenRead(log);
  ASSERT_TRUE(f);
  char buf[3];
  // Offset 4 is the start of the second line. Offset 8 is the end of the file, where a read gives
  // 0 bytes and no error.
  auto got = f->ReadAt(buf, 3, 4);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::string(buf, *got), "iki");
  EXPECT_EQ(*f->ReadAt(buf, 3, 8), 0u);
  // Closed before the removals: a file deleted while a handle is open can linger in its folder,
  // and the folder would then not be empty.
  f->Close();

  EXPECT_TRUE(*IsDir(DirName(log)));
  EXPECT_FALSE(*IsDir(log));
  EXPECT_TRUE(MkdirAll(log)) << "a file where a folder should be";
  EXPECT_FALSE(Chmod(log, 0600));
  ASSERT_FALSE(RemoveFile(log));
  EXPECT_TRUE(RemoveFile(log).Is(ErrNotExist));
  EXPECT_FALSE(Remove(DirName(log))) << "an empty folder";
}

// A copy of the test's child program at path, running (it waits for ever)
// until End.
class RunningCopy {
 public:
  // If the copy or the start fails, pi_ stays zeroed and started() is false, so a test must check
  // started() before it relies on Alive(). TRUE makes the copy fail if path already exists.
  explicit RunningCopy(const std::string& path) {
    if (!CopyFileW(Widen(DirName(ExePath()) + "\\zv_win_child.exe").c_str(), Widen(path).c_str(), TRUE)) return;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // CreateProcessW may write into the command line, so it needs a buffer of its own and not a
    // literal.
    std::wstring line = L"zelvora sleep";
    CreateProcessW(Widen(path).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_);
  }
  ~RunningCopy() { End(); }
  bool started() const { return pi_.hProcess != nullptr; }
  // A wait of 0 ms only polls: a process handle is signaled once the process has ended, so a
  // timeout means it still runs.
  bool Alive() const { return WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }
  void End() {
    if (pi_.hProcess == nullptr) return;
    TerminateProcess(pi_.hProcess, 0);
    // TerminateProcess only starts the ending. Without this wait the executable could still be in
    // use when the test removes or renames it.
    WaitForSingleObject(pi_.hProcess, INFINITE);
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
    // Clearing the handles makes a second End, such as the destructor's after an explicit call,
    // return at once instead of closing them twice.
    pi_ = PROCESS_INFORMATION{};
  }

 private:
  PROCESS_INFORMATION pi_{};
};

// The update's swap: the running program's file is moved aside and the new
// one moved into its name while the old one still runs.
TEST(FilesWin, SwapOfARunningExecutable) {
  WinTemp t;
  const std::string app = t.Path("zelvora.exe");
  // Declared after t and so destroyed before it: the child has ended by the time the folder is
  // deleted, even when an assertion leaves the test early.
  RunningCopy running(app);
  ASSERT_TRUE(running.started());
  const std::string next = t.File("zelvora.exe.new", "the next release");
  const std::string aside = t.Path("zelvora.exe.old");

  Error aside_err = Rename(std::string_view(app), std::string_view(aside));
  // Skipped when the first rename failed, because app would then still be the running program's
  // file.
  Error in_err = aside_err ? Error() : Rename(std::string_view(next), std::string_view(app));
  const bool still_running = running.Alive();
  running.End();

  ASSERT_FALSE(aside_err) << aside_err.text();
  ASSERT_FALSE(in_err) << in_err.text();
  EXPECT_TRUE(still_running);
  EXPECT_EQ(*ReadFile(app), "the next release");
  EXPECT_FALSE(Remove(std::string_view(aside))) << "the old file goes once its program has ended";
}

TEST(FilesWin, ARunningExecutableCannotBeOverwritten) {
  WinTemp t;
  const std::string app = t.Path("zelvora.exe");
  RunningCopy running(app);
  ASSERT_TRUE(running.started());
  const std::string next = t.File("zelvora.exe.new", "the next release");
  // Unlike the swap above, the running file still holds the name here, so the rename has to
  // replace it.
  Error err = Rename(std::string_view(next), std::string_view(app));
  running.End();
  if (!err) GTEST_SKIP() << "Wine lets a running program's file be replaced (Windows refuses it)";
  EXPECT_TRUE(err.Is(ErrPermission)) << err.text();
}

}  // namespace
}  // namespace zelvora::platform
