/*
 * Checks the text built for systemd and the reading of its output, first as string functions with
 * fixed input, then through child processes. For the second part the SystemdCalls fixture puts
 * shell scripts named systemctl and systemd-run on PATH, and Systemctl and
 * RestartSystemdServiceLater start them in place of the real programs. A script writes its
 * arguments to the file named in ZV_FAKE_ARGS, and args() reads them back. PATH and that variable
 * have to be set before the call, because the child inherits them.
 */
#include "platform/posix/systemd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "base/context.h"
#include "platform/fs.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"

namespace zelvora::platform {
namespace {

using namespace std::chrono_literals;

// What install writes for the service settings the entry passes.
TEST(Systemd, UnitFileOfTheInstalledService) {
  const ServiceSettings s{"Zelvora", "Zelvora Servisi",
                          "Tarnel Basın arşiv indeksleme ve API servisi. Dışarıdan bağlantı kabul etmez; kendisi dışa "
                          "doğru bağlanır.",
                          "/opt/zelvora/zelvora",
                          {"-config", "/etc/zelvora/zelvora.yaml"}};
  EXPECT_EQ(SystemdUnitName(s.name), "Zelvora.service");
  // The whole text is compared, so the order of sections and the blank lines count too. The long
  // description becomes the leading comment, while the display name goes into Description=. Every
  // ExecStart word is quoted, even one without spaces.
  EXPECT_EQ(SystemdUnit(s),
            "# Tarnel Basın arşiv indeksleme ve API servisi. Dışarıdan bağlantı kabul etmez; kendisi dışa doğru "
            "bağlanır.\n"
            "# zelvora install yazdı; zelvora uninstall siler.\n"
            "[Unit]\n"
            "Description=Zelvora Servisi\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/zelvora/zelvora\" \"-config\" \"/etc/zelvora/zelvora.yaml\"\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");

  // Texts that could add lines, specifiers or variables stay inert.
  const ServiceSettings odd{"Zelvora", "100% Zelvora\n[Service]", "satır\nExecStartPre=/bin/false",
                            "/opt/my dir/zelvora", {"-config", "/srv/a \"b\"\\$HOME%i.yaml"}};
  const std::string unit = SystemdUnit(odd);
  // The line break turns into a space. Kept as it was, it would end the comment, and
  // ExecStartPre=/bin/false would become a setting of its own.
  EXPECT_NE(unit.find("# satır ExecStartPre=/bin/false\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Description=100%% Zelvora [Service]\n"), std::string::npos) << unit;
  // Traced for the last argument: each quote gains a backslash, the backslash is doubled, $HOME
  // becomes $$HOME and %i becomes %%i. systemd undoes all of this, so the program gets the path as
  // it was given.
  EXPECT_NE(unit.find("ExecStart=\"/opt/my dir/zelvora\" \"-config\" \"/srv/a \\\"b\\\"\\\\$$HOME%%i.yaml\"\n"),
            std::string::npos)
      << unit;
}

TEST(Systemd, ExecWords) {
  // An empty word still gives a pair of quotes, otherwise the argument would vanish and later ones
  // would move up. Control characters become escapes (the bell is \x07), while ç and ı pass
  // through as they are.
  const std::pair<const char*, const char*> cases[] = {
      {"", "\"\""},
      {"/usr/bin/zelvora", "\"/usr/bin/zelvora\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"satır\nsekme\tçan\a", "\"satır\\nsekme\\tçan\\x07\""},
      {"%h ${X} $Y", "\"%%h $${X} $$Y\""},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(SystemdExecWord(word), want) << word;
}

TEST(Systemd, RestartDropInFollowsTheVersion) {
  // Of the three delays only the first and the last show up in the text: 15s as RestartSec and,
  // where supported, 120s as RestartMaxDelaySec, with two steps between them. The 60s and the
  // 86400s do not appear.
  const RecoveryActions actions{{15s, 60s, 120s}, 86400s};
  const std::string common =
      "# Hata sonrası yeniden başlatma; zelvora install yazdı.\n"
      "[Unit]\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Restart=on-failure\n"
      "RestartSec=15s\n";
  EXPECT_EQ(SystemdRecoveryDropIn(actions, 252), common);
  // systemd knows RestartSteps and RestartMaxDelaySec from version 254 on, so 252 gets the fixed
  // 15s delay alone.
  EXPECT_EQ(SystemdRecoveryDropIn(actions, 254), common + "RestartSteps=2\nRestartMaxDelaySec=120s\n");
  // Only the leading number counts: the package version in brackets and the ".4" of 256.4 are
  // dropped. Text that is no version output gives 0 instead of an error.
  EXPECT_EQ(ParseSystemdVersion("systemd 252 (252.22-1~deb12u1)\n+PAM +AUDIT"), 252);
  EXPECT_EQ(ParseSystemdVersion("systemd 256.4\n"), 256);
  EXPECT_EQ(ParseSystemdVersion("bash: systemctl: not found"), 0);
}

TEST(Systemd, ShowOutputMapsOntoTheServiceManagersValues) {
  // The ExecStart value holds further "=" and ";" characters, so a line may be split at its first
  // "=" only. The expected command line is the argv[] part up to the next " ;".
  const std::string running =
      "LoadState=loaded\n"
      "ActiveState=active\n"
      "MainPID=5151\n"
      "UnitFileState=enabled\n"
      "After=basic.target network-online.target sysinit.target\n"
      "ExecStart={ path=/opt/zelvora/zelvora ; argv[]=/opt/zelvora/zelvora -config /etc/z.yaml ; "
      "ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n";
  const auto show = ParseSystemdShow(running);
  const ServiceStatus st = SystemdStatus(show);
  EXPECT_EQ(st.state, kServiceRunning);
  EXPECT_EQ(st.accepts, kAcceptStop | kAcceptShutdown);
  EXPECT_EQ(st.pid, 5151u);
  const ServiceStartConfig c = SystemdStartConfig(show);
  EXPECT_EQ(c.start_type, kStartAutomatic);
  // Delayed start has no property of its own here; it is read from network-online.target standing
  // in After=.
  EXPECT_TRUE(c.delayed);
  EXPECT_EQ(c.command_line, "/opt/zelvora/zelvora -config /etc/z.yaml");

  const std::pair<const char*, uint32_t> states[] = {{"activating", kServiceStartPending},
                                                     {"deactivating", kServiceStopPending},
                                                     {"reloading", kServiceRunning},
                                                     {"inactive", kServiceStopped},
                                                     {"failed", kServiceStopped}};
  // These inputs hold two properties only, so the mapping must also cope with absent ones. A
  // reloading service still counts as running, and a failed one as stopped.
  for (const auto& [active, state] : states) {
    EXPECT_EQ(SystemdStatus(ParseSystemdShow(std::string("ActiveState=") + active + "\nMainPID=0\n")).state, state)
        << active;
  }
  // A disabled unit can still be started by hand, hence on demand; a masked one cannot be started
  // at all, hence disabled. A static unit fits neither and gives 0.
  const std::pair<const char*, uint32_t> starts[] = {
      {"disabled", kStartOnDemand}, {"masked", kStartDisabled}, {"static", 0}};
  for (const auto& [file_state, type] : starts) {
    const auto cfg = SystemdStartConfig(ParseSystemdShow(std::string("UnitFileState=") + file_state + "\n"));
    EXPECT_EQ(cfg.start_type, type) << file_state;
    EXPECT_EQ(cfg.command_line, "");
  }
  EXPECT_FALSE(SystemdStartConfig(ParseSystemdShow("UnitFileState=enabled\nAfter=basic.target\n")).delayed);
}

TEST(SystemdRestart, FindsTheServiceOfTheProcess) {
  struct Case {
    std::string cgroup;
    std::optional<std::string> want;
  };
  // The unit must sit directly below /system.slice; a deeper group such as /payload still belongs
  // to it. With several hierarchies the name=systemd line decides, so x.service from the pids line
  // is passed over. A user's own service is refused although its path ends in zelvora.service, and
  // so is a bare ".service" with no name before the suffix.
  const Case cases[] = {
      {"0::/system.slice/zelvora.service\n", "zelvora.service"},
      {"0::/system.slice/Zelvora.service/payload\n", "Zelvora.service"},
      {"12:pids:/system.slice/x.service\n1:name=systemd:/system.slice/zelvora.service\n0::/\n", "zelvora.service"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/zelvora.service\n", std::nullopt},
      {"0::/user.slice/user-1000.slice/session-3.scope\n", std::nullopt},
      {"0::/init.scope\n", std::nullopt},
      {"0::/\n", std::nullopt},
      {"0::/system.slice/.service\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemdServiceFromCgroup(c.cgroup), c.want) << c.cgroup;

  // The delay of 5 becomes --on-active=5s. AccuracySec=1s matters because systemd timers may
  // otherwise fire up to a minute late.
  EXPECT_EQ(SystemdRestartCommand("zelvora.service", 5),
            (std::vector<std::string>{"systemd-run", "--quiet", "--collect", "--on-active=5s",
                                      "--timer-property=AccuracySec=1s",
                                      "--description=zelvora güncelleme sonrası yeniden başlatma (zelvora.service)",
                                      "systemctl", "restart", "zelvora.service"}));
}


// Fake systemctl and systemd-run on a search path of their own: each records
// its arguments, one a line, and does what its first argument (systemctl) or
// ZV_FAKE_EXIT (systemd-run) says.
class SystemdCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start case writes a line to stdout and a padded one to stderr, so a test can tell which
    // stream is reported and that it is trimmed. PATH holds nothing but the fakes, hence the full
    // path of sleep; exec keeps it in the process that was started, so killing that process ends
    // it.
    program("systemctl",
            "printf '%s\\n' \"$@\" > \"$ZV_FAKE_ARGS\"\n"
            "case \"$1\" in\n"
            "  show) printf 'ActiveState=active\\nMainPID=42\\n' ;;\n"
            "  start) echo yok sayılır; echo ' Failed to start x.service: Unit x.service not found. ' >&2; exit 5 ;;\n"
            "  stop) exit 3 ;;\n"
            "  crash) kill -KILL $$ ;;\n"
            "  hang) exec /bin/sleep 60 ;;\n"
            "esac\n");
    // The arguments of systemd-run are fixed by SystemdRestartCommand, so its behaviour is chosen
    // through the environment instead.
    program("systemd-run",
            "printf '%s\\n' \"$@\" > \"$ZV_FAKE_ARGS\"\n"
            "case \"$ZV_FAKE_EXIT\" in\n"
            "  hang) exec /bin/sleep 60 ;;\n"
            "  *) exit \"$ZV_FAKE_EXIT\" ;;\n"
            "esac\n");
  }
  void program(const std::string& name, const std::string& body) {
    const std::string path = tree_.File("bin/" + name, "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  // The arguments the last fake program was started with.
  std::string args() const { return ReadFile(args_file_).value_or("(başlatılmadı)"); }

  // Must stay the first member: the three below take their paths from it, and members are
  // initialised in the order of their declaration.
  testing::TempTree tree_;
  const std::string args_file_ = tree_.Path("args");
  testing::ScopedEnv path_{"PATH", tree_.Path("bin")};
  testing::ScopedEnv record_{"ZV_FAKE_ARGS", args_file_};
};

TEST_F(SystemdCalls, SystemctlGivesItsOutputOrItsComplaint) {
  auto out = Systemctl({"show", "--property=ActiveState,MainPID", "--", "x.service"});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, "ActiveState=active\nMainPID=42\n");
  EXPECT_EQ(args(), "show\n--property=ActiveState,MainPID\n--\nx.service\n");

  // Three kinds of failure: a complaint on stderr is quoted, an exit without one gives its status,
  // and death by a signal gives -1. The prefix names the first argument only, not the options.
  const std::pair<std::vector<std::string>, std::string> failures[] = {
      {{"start", "--no-block", "--", "x.service"}, "systemctl start: Failed to start x.service: Unit x.service not found."},
      {{"stop"}, "systemctl stop: çıkış kodu 3"},
      {{"crash"}, "systemctl crash: çıkış kodu -1"},
  };
  for (const auto& [call, want] : failures) {
    auto r = Systemctl(call);
    ASSERT_FALSE(r.has_value()) << call[0];
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST_F(SystemdCalls, ASystemctlThatDoesNotAnswerIsKilledAtItsLimit) {
  // The fake sleeps for 60 seconds, so a result after the 200 ms limit can only come from the
  // kill.
  auto r = Systemctl({"hang"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(r.error().text(), "systemctl hang: signal: killed: context deadline exceeded");
}

TEST_F(SystemdCalls, WithoutTheProgramsNothingStarts) {
  // Hides the fixture's bin folder for this test; the scripts still exist but are no longer found.
  testing::ScopedEnv empty("PATH", tree_.Path("bos"));
  auto r = Systemctl({"show"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "systemctl başlatılamadı: \"systemctl\" çalıştırılabilir değil");
  Error err = RestartSystemdServiceLater("zelvora.service", 5);
  EXPECT_EQ(err.text(), "\"systemd-run\" çalıştırılabilir değil");
  // The fallback text of args() shows that no script ran, since either one would have created the
  // file first.
  EXPECT_EQ(args(), "(başlatılmadı)");
}

TEST_F(SystemdCalls, TheRestartIsLeftToATransientTimer) {
  {
    testing::ScopedEnv exit_code("ZV_FAKE_EXIT", "0");
    EXPECT_FALSE(RestartSystemdServiceLater("zelvora.service", 7));
    std::string want;
    const auto cmd = SystemdRestartCommand("zelvora.service", 7);
    // Starts at 1 because "$@" in the script leaves out the program's own name.
    for (size_t i = 1; i < cmd.size(); ++i) want += cmd[i] + "\n";
    EXPECT_EQ(args(), want);
  }
  {
    testing::ScopedEnv exit_code("ZV_FAKE_EXIT", "1");
    EXPECT_EQ(RestartSystemdServiceLater("zelvora.service", 7).text(), "systemd-run: exit status 1");
  }
  {
    testing::ScopedEnv exit_code("ZV_FAKE_EXIT", "hang");
    Error err = RestartSystemdServiceLater("zelvora.service", 7, std::chrono::milliseconds(200));
    EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
    EXPECT_EQ(err.text(), "systemd-run: signal: killed: context deadline exceeded");
  }
}

TEST(Systemd, ATestIsNoSystemdService) {
  // A test runs below a shell or a test runner, never as a service's main process.
  EXPECT_EQ(SystemdServiceOfThisProcess(), std::nullopt);
}

}  // namespace
}  // namespace zelvora::platform
