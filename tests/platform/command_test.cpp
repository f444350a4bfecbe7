#include "platform/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "testing/temp_tree.h"

namespace zelvora::platform {
namespace {

using namespace std::chrono_literals;

const Context bg = Context::Background();

Command sh(std::string script, bool collect = true) {
  Command c;
  c.path = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.collect_stdout = collect;
  return c;
}

TEST(RunCommand, CollectsOutputAndErrorsWithoutAShell) {
  std::string err;
  Command c;
  c.path = "/bin/echo";
  // Shell characters are plain arguments.
  c.args = {"a b", "$HOME", ";", "|", "*"};
  c.collect_stdout = true;
  auto out = RunCommand(bg, c);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, "a b $HOME ; | *\n");

  Command both = sh("echo çıktı; echo hata >&2; echo ikinci >&2");
  both.stderr_sink = [&](std::string_view chunk) { err += chunk; };
  out = RunCommand(bg, both);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "çıktı\n");
  EXPECT_EQ(err, "hata\nikinci\n");

  // Standard output not collected goes nowhere; standard input is empty.
  out = RunCommand(bg, sh("echo yok; cat", false));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "");
  out = RunCommand(bg, sh("cat; echo bitti"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "bitti\n");
}

TEST(RunCommand, ReportsExitStatusSignalsAndStartFailures) {
  auto r = RunCommand(bg, sh("exit 3"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "exit status 3");
  r = RunCommand(bg, sh("kill -TERM $$"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "signal: terminated");
  Command missing;
  missing.path = "/yok/böyle/bir/program";
  r = RunCommand(bg, missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "fork/exec /yok/böyle/bir/program: No such file or directory");
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
}

// The end of a program that ran is an outcome: its status, or the signal
// that ended it, beside its output.
TEST(RunCommandExit, TellsHowTheProgramEnded) {
  const struct {
    std::string script;
    int64_t code;
    std::string signal, out;
  } cases[] = {
      {"echo bitti", 0, "", "bitti\n"},
      {"echo yarım; exit 3", 3, "", "yarım\n"},
      {"exit 255", 255, "", ""},
      {"echo son; kill -TERM $$", -1, "terminated", "son\n"},
      {"kill -KILL $$", -1, "killed", ""},
  };
  for (const auto& c : cases) {
    auto r = RunCommandExit(bg, sh(c.script));
    ASSERT_TRUE(r.has_value()) << c.script << ": " << r.error().text();
    EXPECT_EQ(r->code, c.code) << c.script;
    EXPECT_EQ(r->signal, c.signal) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
  }
  // What leaves the program no end of its own stays a failure.
  Command missing;
  missing.path = "/yok/böyle/bir/program";
  auto r = RunCommandExit(bg, missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  auto [ctx, cancel] = Context::WithTimeout(bg, 100ms);
  r = RunCommandExit(ctx, sh("sleep 60"));
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
}

TEST(RunCommand, GivesTheProgramItsOwnEnvironment) {
  Command c;
  c.path = "/usr/bin/env";  // prints its environment, one entry a line
  c.collect_stdout = true;
  c.env = std::vector<std::string>{"BIR=1", "IKI=iki değer", "BOS="};
  auto out = RunCommand(bg, c);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, "BIR=1\nIKI=iki değer\nBOS=\n");
  c.env = std::vector<std::string>{};
  out = RunCommand(bg, c);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, "");
  // Absent: this process's own.
  setenv("ZV_KOMUT_DENEME", "miras", 1);
  c.env.reset();
  out = RunCommand(bg, c);
  unsetenv("ZV_KOMUT_DENEME");
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_NE(out->find("\nZV_KOMUT_DENEME=miras\n"), std::string::npos) << *out;
}

// Standard error without a sink goes to this process's own when passed on,
// to the null device otherwise.
TEST(RunCommand, PassesStandardErrorOnWhenAsked) {
  testing::TempTree tree;
  auto capture = [&](bool pass) {
    const std::string file = tree.Path(pass ? "gecti" : "gecmedi");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    Command c = sh("echo hata satırı >&2; echo çıktı", true);
    c.pass_stderr = pass;
    auto out = RunCommand(bg, c);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fd);
    EXPECT_TRUE(out.has_value() && *out == "çıktı\n");
    return ReadFile(file).value_or("?");
  };
  EXPECT_EQ(capture(true), "hata satırı\n");
  EXPECT_EQ(capture(false), "");
  // A sink takes precedence.
  std::string sunk;
  Command c = sh("echo hata >&2");
  c.pass_stderr = true;
  c.stderr_sink = [&](std::string_view chunk) { sunk += chunk; };
  ASSERT_TRUE(RunCommand(bg, c).has_value());
  EXPECT_EQ(sunk, "hata\n");
}

TEST(RunCommand, TheEndOfTheContextKillsTheWholeGroup) {
  testing::TempTree tree;
  const std::string pidfile = tree.Path("pid");
  // The shell starts a helper of its own that would outlive it.
  Command c = sh("sleep 60 & echo $! > " + pidfile + "; wait");
  auto [ctx, cancel] = Context::WithTimeout(bg, 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = RunCommand(ctx, c);
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(r.error().text(), "signal: killed: context deadline exceeded");
  auto pid = ReadFile(pidfile);
  ASSERT_TRUE(pid.has_value());
  const pid_t helper = std::stoi(*pid);
  // The helper is dead too: gone, or a zombie waiting for its new parent.
  auto dead = [&] {
    auto stat = ReadFile("/proc/" + std::to_string(helper) + "/stat");
    if (!stat) return true;
    const size_t paren = stat->rfind(')');
    return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
  };
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = dead();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);

  auto [done, cancel2] = Context::WithCancel(bg);
  cancel2();
  r = RunCommand(done, sh("echo nope"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

TEST(RunCommand, HandsOverOpenFilesAndNothingElse) {
  testing::TempTree tree;
  tree.File("bir", "birinci");
  tree.File("iki", "ikinci");
  auto first = OpenRead(tree.Path("bir"));
  auto second = OpenRead(tree.Path("iki"));
  auto other = OpenRead(tree.Path("bir"));
  ASSERT_TRUE(first && second && other);
  // Renamed away after the open: the program still reads the file it was given.
  std::filesystem::rename(tree.Path("bir"), tree.Path("baska"));
  tree.File("bir", "sonradan konan");
  // Given in the reverse order of their numbers, so that placing one could
  // overwrite the other.
  Command c = sh("cat \"$1\"; echo; cat \"$2\"; echo; for n in 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do "
                 "test -e /proc/self/fd/$n && echo $n; done; exit 0");
  c.args.insert(c.args.end(), {"sh", InheritedPath(0), InheritedPath(1)});
  c.inherit = {second->handle(), first->handle()};
  auto out = RunCommand(bg, c);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(InheritedPath(0), "/proc/self/fd/3");
  // The shell's own descriptors are 0 to 4; the service's other file is not among them.
  EXPECT_EQ(*out, "ikinci\nbirinci\n0\n1\n2\n3\n4\n");
  // The caller's files stay open.
  char b;
  EXPECT_EQ(first->ReadAt(&b, 1, 0).value_or(0), 1u);
}

// A background program runs kBackgroundNice above the service's niceness at
// the lowest best-effort I/O level; any other keeps the service's.
TEST(RunCommand, BackgroundProgramsYield) {
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  Command c = sh("cut -d' ' -f19 /proc/self/stat; ionice -p $$");
  c.background = true;
  auto out = RunCommand(bg, c);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, fmt::format("{}\nbest-effort: prio 7\n", std::min(19, own + kBackgroundNice)));

  c.background = false;
  out = RunCommand(bg, c);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->substr(0, out->find('\n')), std::to_string(own));
}

TEST(RunCommand, BoundsMemoryAndCollectedOutput) {
  Command c = sh("ulimit -v");
  c.memory_limit = 256 << 20;
  auto out = RunCommand(bg, c);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, "262144\n");  // in KiB

  Command big = sh("head -c 1000000 /dev/zero; echo sonra >&2");
  big.max_stdout = 1000;
  out = RunCommand(bg, big);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(Is(out.error(), ErrOutputTooLarge));
  EXPECT_EQ(out.error().text(), "çıktı sınırı aşıldı: en fazla 1000 bayt");

  Command exact = sh("printf 12345");
  exact.max_stdout = 5;
  out = RunCommand(bg, exact);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, "12345");
}

TEST(RunCommand, ManyAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = RunCommand(bg, sh("echo " + std::to_string(i)));
      if (r && *r == std::to_string(i) + "\n") ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace zelvora::platform
