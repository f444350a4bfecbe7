/*
 * Runs the swap of an executable, and its rollback, on real files in a temporary folder. The
 * programs are small shell scripts that print a version, so a test can tell which one stands at a
 * path by running it. swapIn puts the candidate in place and keeps the former program as the
 * backup; rollbackFiles reverses that and sets the rejected program aside. Both take a hook
 * between their steps, which the tests use to kill the process midway.
 */
#include "selfupdate/swap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/syserror.h"
#include "selfupdate/errors.h"
#include "testing/temp_tree.h"

namespace zelvora::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

TEST(PathsFor, PutsTheSuffixBeforeTheLastExtension) {
  struct Case {
    std::string exe, new_, old, failed, download;
  };
  // Both kinds of slash separate folders whatever the platform. Only the last dot of the file name
  // counts, so zelvora.v2.exe becomes zelvora.v2.new.exe, and without an extension the suffix goes
  // at the end.
  const Case cases[] = {
      {"C:\\Program Files\\Zelvora\\zelvora.exe", "C:\\Program Files\\Zelvora\\zelvora.new.exe",
       "C:\\Program Files\\Zelvora\\zelvora.old.exe", "C:\\Program Files\\Zelvora\\zelvora.failed.exe",
       "C:\\Program Files\\Zelvora\\zelvora.download.exe"},
      {"/opt/zelvora/zelvora", "/opt/zelvora/zelvora.new", "/opt/zelvora/zelvora.old", "/opt/zelvora/zelvora.failed",
       "/opt/zelvora/zelvora.download"},
      // A dot in a folder name is no extension.
      {"/opt/zelvora.d/zelvora", "/opt/zelvora.d/zelvora.new", "/opt/zelvora.d/zelvora.old",
       "/opt/zelvora.d/zelvora.failed", "/opt/zelvora.d/zelvora.download"},
      {"C:\\z.d\\zelvora", "C:\\z.d\\zelvora.new", "C:\\z.d\\zelvora.old", "C:\\z.d\\zelvora.failed",
       "C:\\z.d\\zelvora.download"},
      {"zelvora.v2.exe", "zelvora.v2.new.exe", "zelvora.v2.old.exe", "zelvora.v2.failed.exe",
       "zelvora.v2.download.exe"},
      {"", ".new", ".old", ".failed", ".download"},
  };
  for (const Case& c : cases) {
    const Paths p = PathsFor(c.exe);
    EXPECT_EQ(p.Exe, c.exe);
    EXPECT_EQ(p.New, c.new_) << c.exe;
    EXPECT_EQ(p.Old, c.old) << c.exe;
    EXPECT_EQ(p.Failed, c.failed) << c.exe;
    EXPECT_EQ(p.Download, c.download) << c.exe;
  }
  // The lock name replaces the extension instead of going before it.
  EXPECT_EQ(PathsFor("C:\\Zelvora\\zelvora.exe").Lock, "C:\\Zelvora\\zelvora.update-lock");
}

// An installation folder with an executable that prints its version.
class SwapTest : public ::testing::Test {
 protected:
  SwapTest() : p_(PathsFor(dir_.Path("bin/zelvora"))) {}

  void Program(const std::string& path, std::string_view version) {
    // File expects a path relative to the tree, while callers pass the full paths from p_. Without
    // the execute permission set next, the shell could not run the script.
    dir_.File(fs::relative(path, dir_.path()).string(), fmt::format("#!/bin/sh\necho {}\n", version));
    fs::permissions(path, fs::perms(0755));
  }
  std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // What the executable prints, or "" when it does not run.
  std::string Runs(const std::string& path) {
    // The shell's complaint about a missing program is discarded, so such a program simply yields
    // no output. The deleter pclose also waits for the child to end.
    std::unique_ptr<FILE, int (*)(FILE*)> f(popen((path + " 2>/dev/null").c_str(), "r"), pclose);
    if (!f) return "";
    char buf[64] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f.get());
    return std::string(buf, n);
  }
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.Path("bin"))) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before tests compare them
    // with a list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs op in a child process that is killed at op's hook, and waits for it.
  void KilledAtTheHook(const std::function<Error(const StepHook&)>& op) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // SIGKILL cannot be caught, so the child gets no chance to clean up, just as in a real abrupt
    // end. If the hook never runs, _exit ends the child normally and the signal check below fails.
    // It also keeps the child from returning into the test and tearing down the folder that the
    // parent still uses.
    if (pid == 0) {
      op([] { raise(SIGKILL); });
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }

  // Must stay declared before p_, which is computed from it: members are initialised in
  // declaration order.
  TempTree dir_;
  Paths p_;
};

TEST_F(SwapTest, PutsTheCandidateInPlaceAndKeepsTheBackup) {
  Program(p_.Exe, "1.0.0");
  Program(p_.New, "1.1.0");
  Program(p_.Old, "0.9.0");  // a leftover backup is replaced
  ASSERT_FALSE(swapIn(p_));
  EXPECT_EQ(Runs(p_.Exe), "1.1.0\n");
  EXPECT_EQ(Runs(p_.Old), "1.0.0\n");
  // The candidate was moved, not copied, so its own name is gone.
  EXPECT_EQ(Files(), (std::vector<std::string>{"zelvora", "zelvora.old"}));

  ASSERT_FALSE(rollbackFiles(p_));
  EXPECT_EQ(Runs(p_.Exe), "1.0.0\n");
  EXPECT_EQ(Runs(p_.Failed), "1.1.0\n");
  EXPECT_EQ(Files(), (std::vector<std::string>{"zelvora", "zelvora.failed"}));
}

TEST_F(SwapTest, WithoutCandidateOrBackupNothingChanges) {
  Program(p_.Exe, "1.0.0");
  // The missing candidate has to be noticed before anything is moved, as the unchanged file list
  // at the end confirms.
  Error err = swapIn(p_);
  EXPECT_TRUE(Is(err, ErrNoNewBinary));
  EXPECT_EQ(err.text(), fmt::format("kurulacak yeni ikili bulunamadı ({}): stat {}: No such file or directory",
                                    p_.New, p_.New));
  err = rollbackFiles(p_);
  EXPECT_TRUE(Is(err, ErrNoBackup));
  EXPECT_EQ(err.text(), fmt::format("geri alınacak yedek ikili yok ({})", p_.Old));
  EXPECT_EQ(Files(), std::vector<std::string>{"zelvora"});
  EXPECT_EQ(Runs(p_.Exe), "1.0.0\n");
}

TEST_F(SwapTest, AFailedPlacementLeavesTheRunningExecutable) {
  Program(p_.Exe, "1.0.0");
  dir_.Dir("bin/zelvora.new/x");  // a candidate that cannot be renamed over a file
  Error err = swapIn(p_);
  EXPECT_TRUE(err.text().starts_with("yeni ikili yerine konamadı, eski sürüm geri alındı: rename ")) << err.text();
  EXPECT_EQ(Runs(p_.Exe), "1.0.0\n");
  // The backup made for this attempt must be gone again, or a later rollback would find a backup
  // for a swap that never happened.
  EXPECT_FALSE(fileExists(p_.Old));
}

TEST_F(SwapTest, AProcessKilledBetweenTheRenamesLeavesARunnableExecutable) {
  Program(p_.Exe, "1.0.0");
  Program(p_.New, "1.1.0");
  // At the hook the old program must still stand under its own name. An implementation that first
  // moved it away would leave nothing to start after a crash.
  KilledAtTheHook([&](const StepHook& hook) { return swapIn(p_, hook); });
  EXPECT_EQ(Runs(p_.Exe), "1.0.0\n");
  // The next attempt finishes the swap.
  ASSERT_FALSE(swapIn(p_));
  EXPECT_EQ(Runs(p_.Exe), "1.1.0\n");
  EXPECT_EQ(Runs(p_.Old), "1.0.0\n");

  // The rollback has to keep the backup until its last step; otherwise the repeated call below
  // would have nothing to restore.
  KilledAtTheHook([&](const StepHook& hook) { return rollbackFiles(p_, hook); });
  EXPECT_EQ(Runs(p_.Exe), "1.1.0\n");
  ASSERT_FALSE(rollbackFiles(p_));
  EXPECT_EQ(Runs(p_.Exe), "1.0.0\n");
}

TEST(RemoveIfExists, AMissingFileIsNoError) {
  TempTree dir;
  EXPECT_FALSE(removeIfExists(dir.Path("yok")));
  const std::string f = dir.File("var", "x");
  EXPECT_TRUE(fileExists(f));
  EXPECT_FALSE(removeIfExists(f));
  EXPECT_FALSE(fileExists(f));
  dir.Dir("klasör");
  // fileExists is false for a folder, even though something exists under that name.
  EXPECT_FALSE(fileExists(dir.Path("klasör")));
  dir.File("dolu/a", "x");
  // Removal is not recursive, so a folder with content gives an error that names the path.
  Error err = removeIfExists(dir.Path("dolu"));
  EXPECT_TRUE(err.text().starts_with("remove " + dir.Path("dolu") + ": ")) << err.text();
}

}  // namespace
}  // namespace zelvora::selfupdate
