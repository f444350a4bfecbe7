#include "platform/posix/systemd.h"

#include <gtest/gtest.h>

#include <chrono>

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
  EXPECT_NE(unit.find("# satır ExecStartPre=/bin/false\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Description=100%% Zelvora [Service]\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStart=\"/opt/my dir/zelvora\" \"-config\" \"/srv/a \\\"b\\\"\\\\$$HOME%%i.yaml\"\n"),
            std::string::npos)
      << unit;
}

TEST(Systemd, ExecWords) {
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
  EXPECT_EQ(SystemdRecoveryDropIn(actions, 254), common + "RestartSteps=2\nRestartMaxDelaySec=120s\n");
  EXPECT_EQ(ParseSystemdVersion("systemd 252 (252.22-1~deb12u1)\n+PAM +AUDIT"), 252);
  EXPECT_EQ(ParseSystemdVersion("systemd 256.4\n"), 256);
  EXPECT_EQ(ParseSystemdVersion("bash: systemctl: not found"), 0);
}

TEST(Systemd, ShowOutputMapsOntoTheServiceManagersValues) {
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
  EXPECT_TRUE(c.delayed);
  EXPECT_EQ(c.command_line, "/opt/zelvora/zelvora -config /etc/z.yaml");

  const std::pair<const char*, uint32_t> states[] = {{"activating", kServiceStartPending},
                                                     {"deactivating", kServiceStopPending},
                                                     {"reloading", kServiceRunning},
                                                     {"inactive", kServiceStopped},
                                                     {"failed", kServiceStopped}};
  for (const auto& [active, state] : states) {
    EXPECT_EQ(SystemdStatus(ParseSystemdShow(std::string("ActiveState=") + active + "\nMainPID=0\n")).state, state)
        << active;
  }
  const std::pair<const char*, uint32_t> starts[] = {
      {"disabled", kStartOnDemand}, {"masked", kStartDisabled}, {"static", 0}};
  for (const auto& [file_state, type] : starts) {
    const auto cfg = SystemdStartConfig(ParseSystemdShow(std::string("UnitFileState=") + file_state + "\n"));
    EXPECT_EQ(cfg.start_type, type) << file_state;
    EXPECT_EQ(cfg.command_line, "");
  }
  EXPECT_FALSE(SystemdStartConfig(ParseSystemdShow("UnitFileState=enabled\nAfter=basic.target\n")).delayed);
}

}  // namespace
}  // namespace zelvora::platform
