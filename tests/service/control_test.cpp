/*
 * Runs the service control commands against an in-memory service manager and checks the exact
 * text, the order of the manager calls and the state left behind. The fixture hands runCommand a
 * fake manager, one shared configuration and an environment whose streams, executable path and
 * clock live in memory, so a wait of a minute takes no real time. Services are seeded straight
 * into the manager's map, which records no call. Output and calls pile up over a test, so a check
 * of a later command alone clears them first. The tests at the end need no manager: they cover the
 * state names and the command-line parser.
 */
#include "service/control.h"

#include <gtest/gtest.h>

#include <chrono>

#include "service/fake_manager.h"

namespace zelvora::service {
namespace {

using namespace std::chrono_literals;
using testing::FakeEnv;
using testing::FakeManager;
using testing::FakeService;

// The three names are left blank for withDefaults to fill, which is why the tests look for
// "Zelvora" although it is not given here.
const Config kConfig = withDefaults(Config{"", "", "", {"-config", "D:\\conf\\z.yaml"}});

class ControlTest : public ::testing::Test {
 protected:
  FakeManager mgr_;
  FakeEnv env_;

  // Besides running the command, this checks that its handles were released, on failing paths as
  // well. The error goes back unjudged, since many tests expect one.
  Error run(const std::string& word) {
    Error err = runCommand(word, mgr_, kConfig, env_.env);
    EXPECT_EQ(mgr_.open_handles, 0) << word << ": a service handle stayed open";
    return err;
  }
  // Replaces any service of that name. settle_after keeps its default of 2, so a pending state
  // settles on the second query unless the test changes it.
  void installed(uint32_t state) {
    FakeService s;
    s.settings.name = "Zelvora";
    s.state = state;
    s.pid = state == platform::kServiceStopped ? 0 : 4242;
    s.command_line = "/opt/zelvora/zelvora -config \"D:\\conf\\z.yaml\"";
    mgr_.services["Zelvora"] = s;
  }
};

TEST_F(ControlTest, InstallCreatesTheServiceAndPrintsItsSummary) {
  // The "." and "bin/.." parts must be gone from both the summary and the stored path:
  // /opt/zelvora/./bin/../zelvora becomes /opt/zelvora/zelvora.
  env_.exe = "/opt/zelvora/./bin/../zelvora";
  ASSERT_FALSE(run("install"));
  EXPECT_EQ(env_.out.str(),
            "\"Zelvora\" hizmeti kuruldu.\n"
            "  Çalıştırılabilir: /opt/zelvora/zelvora\n"
            "  Argümanlar: -config D:\\conf\\z.yaml\n"
            "Başlatmak için: zelvora.exe start\n"
            "Gizli anahtarlar MAKİNE ortam değişkeninde olmalı (hizmet oturum açmaz):\n"
            "  [Environment]::SetEnvironmentVariable(\"ZELVORA_API_SECRET\",\"<anahtar>\",\"Machine\")\n");
  EXPECT_EQ(env_.err.str(), "");
  const FakeService& s = mgr_.services.at("Zelvora");
  EXPECT_EQ(s.settings.display_name, "Zelvora Servisi");
  EXPECT_EQ(s.settings.description,
            "Tarnel Basın arşiv indeksleme ve API servisi. Dışarıdan bağlantı kabul etmez; kendisi dışa doğru "
            "bağlanır.");
  EXPECT_EQ(s.settings.exe, "/opt/zelvora/zelvora");
  EXPECT_EQ(s.settings.args, (std::vector<std::string>{"-config", "D:\\conf\\z.yaml"}));
  EXPECT_EQ(s.recovery.restart_delays, (std::vector<Duration>{15s, 60s, 120s}));
  EXPECT_EQ(s.recovery.reset_period, Duration(86400s));
  EXPECT_TRUE(mgr_.event_source);

  // A second install changes nothing.
  env_.out.str("");
  Error again = run("install");
  EXPECT_EQ(again.text(), "\"Zelvora\" hizmeti zaten kurulu — önce 'zelvora.exe uninstall' çalıştırın");
  // The fake's Create would overwrite the entry without an error, so the count is what shows that
  // the second install was refused before reaching it.
  EXPECT_EQ(std::count(mgr_.calls.begin(), mgr_.calls.end(), "Create"), 1);
  EXPECT_EQ(env_.out.str(), "");
}

TEST_F(ControlTest, InstallWarnsOfRecoveryAndEventSourceFailuresButSucceeds) {
  struct Case {
    Error recovery, source;
    std::string warnings;
  };
  const Error denied = Error::New("Access is denied.");
  // The first two cases fail one optional step each and expect its warning. The last carries no
  // cause to match, so its text alone must mark it as an existing source.
  const Case cases[] = {
      {denied, Error(), "uyarı: kurtarma eylemleri ayarlanamadı: Access is denied.\n"},
      {Error(), denied, "uyarı: olay günlüğü kaydı eklenemedi: Access is denied.\n"},
      // A source left from an earlier installation is no reason to warn.
      {Error(), Error::WithCause("kaynak zaten var", platform::ErrEventSourceExists), ""},
      {Error(), Error::New("Zelvora registry key Already Exists"), ""},
  };
  for (const Case& tc : cases) {
    // A fresh manager and environment for each case: with a shared one the service would already
    // be installed and the warnings would run together.
    FakeManager mgr;
    FakeEnv env;
    mgr.fail_recovery = tc.recovery;
    mgr.fail_add_source = tc.source;
    ASSERT_FALSE(runCommand("install", mgr, kConfig, env.env));
    EXPECT_EQ(env.err.str(), tc.warnings);
    EXPECT_TRUE(env.out.str().starts_with("\"Zelvora\" hizmeti kuruldu.\n"));
  }
}

TEST_F(ControlTest, InstallFailures) {
  mgr_.fail_create = Error::New("CreateService: Access is denied.");
  Error err = run("install");
  EXPECT_EQ(err.text(), "\"Zelvora\" hizmeti kurulamadı: CreateService: Access is denied.");
  // The message is wrapped in the command's own text, yet the original error must still be found
  // through it.
  EXPECT_TRUE(Is(err, mgr_.fail_create));
  EXPECT_EQ(env_.out.str(), "");

  // fail_create is still set, so getting this message also shows that the path is looked up before
  // Create is tried.
  env_.exe = "";
  EXPECT_TRUE(run("install").text().starts_with("çalıştırılabilir dosyanın yolu bulunamadı: "));
}

TEST_F(ControlTest, UninstallStopsARunningServiceFirst) {
  installed(platform::kServiceRunning);
  ASSERT_FALSE(run("uninstall"));
  EXPECT_EQ(env_.out.str(), "\"Zelvora\" hizmeti kaldırıldı.\n");
  // Queries are not recorded, so the polling between Stop and Delete does not show in this list.
  EXPECT_EQ(mgr_.calls, (std::vector<std::string>{"Open", "Stop", "Delete", "RemoveEventSource"}));
  EXPECT_FALSE(mgr_.services.contains("Zelvora"));

  installed(platform::kServiceStopped);
  mgr_.calls.clear();
  mgr_.fail_remove_source = Error::New("RegDeleteKey: The system cannot find the file specified.");
  ASSERT_FALSE(run("uninstall"));
  // A stopped service must not be sent a stop: the fake would answer with an error. The failing
  // source removal ends as a warning, after the service is already deleted.
  EXPECT_EQ(mgr_.calls, (std::vector<std::string>{"Open", "Delete", "RemoveEventSource"}));
  EXPECT_EQ(env_.err.str(), "uyarı: olay günlüğü kaydı silinemedi: RegDeleteKey: The system cannot find the file specified.\n");
}

TEST_F(ControlTest, UninstallKeepsAServiceThatDoesNotStop) {
  installed(platform::kServiceRunning);
  // With -1 the service stays in the stop-pending state for good, so the command has to run into
  // its time limit.
  mgr_.services["Zelvora"].settle_after = -1;
  const Clock::time_point began = env_.t;
  Error err = run("uninstall");
  EXPECT_EQ(err.text(), "hizmet durdu durumuna 1m0s içinde geçmedi (şu an: durduruluyor)");
  // The fake clock moves only when the command sleeps. The extra second allows for the last
  // polling step going past 60s.
  EXPECT_GE(env_.t - began, Clock::duration(60s));
  EXPECT_LE(env_.t - began, Clock::duration(61s));
  EXPECT_TRUE(mgr_.services.contains("Zelvora"));
  EXPECT_EQ(env_.out.str(), "");
}

TEST_F(ControlTest, FailuresNameTheServiceAndKeepTheCause) {
  struct Case {
    std::string word;
    // The state picks the failing call: 0 leaves the map empty so that Open fails, while the two
    // states given make Start or Stop refuse.
    uint32_t state;  // 0: not installed
    std::string error;
  };
  const std::string missing = "OpenService: The specified service does not exist as an installed service.";
  const Case cases[] = {
      {"uninstall", 0, "\"Zelvora\" hizmeti bulunamadı (kurulu değil mi?): " + missing},
      {"start", 0, "\"Zelvora\" hizmeti bulunamadı — önce 'zelvora.exe install': " + missing},
      {"stop", 0, "\"Zelvora\" hizmeti bulunamadı: " + missing},
      {"status", 0, "\"Zelvora\" hizmeti kurulu değil: " + missing},
      {"start", platform::kServiceRunning,
       "\"Zelvora\" hizmeti başlatılamadı: StartService: An instance of the service is already running."},
      {"stop", platform::kServiceStopped,
       "\"Zelvora\" hizmeti durdurulamadı: ControlService: The service has not been started."},
      {"restart", platform::kServiceStopped, "bilinmeyen hizmet komutu: \"restart\""},
  };
  for (const Case& tc : cases) {
    mgr_.services.clear();
    if (tc.state != 0) installed(tc.state);
    EXPECT_EQ(run(tc.word).text(), tc.error) << tc.word;
    EXPECT_EQ(env_.out.str(), "") << tc.word;
  }
}

TEST_F(ControlTest, StartAndStopWaitForTheState) {
  installed(platform::kServiceStopped);
  // Start leaves the service pending; the first query still finds it so and the second finds it
  // running, after which the line is printed.
  ASSERT_FALSE(run("start"));
  EXPECT_EQ(env_.out.str(), "\"Zelvora\" hizmeti çalışıyor.\n");
  EXPECT_EQ(mgr_.services["Zelvora"].state, platform::kServiceRunning);
  ASSERT_FALSE(run("stop"));
  // The stream was not cleared after the start, so both lines are expected.
  EXPECT_EQ(env_.out.str(), "\"Zelvora\" hizmeti çalışıyor.\n\"Zelvora\" hizmeti durdu.\n");

  // The service is stopped again here, so the start is accepted but then hangs. The limit for
  // starting is 30s, against 60s for stopping.
  mgr_.services["Zelvora"].settle_after = -1;
  env_.out.str("");
  EXPECT_EQ(run("start").text(), "hizmet çalışıyor durumuna 30s içinde geçmedi (şu an: başlatılıyor)");
  EXPECT_EQ(env_.out.str(), "");
}

TEST_F(ControlTest, StatusPrintsAlignedLines) {
  installed(platform::kServiceStopped);
  ASSERT_FALSE(run("status"));
  EXPECT_EQ(env_.out.str(),
            "Hizmet   : Zelvora\n"
            "Durum    : durdu\n"
            "Başlatma : otomatik (gecikmeli)\n"
            "Komut    : /opt/zelvora/zelvora -config \"D:\\conf\\z.yaml\"\n");

  installed(platform::kServiceRunning);
  // A failed configuration query costs the two lines that depend on it, but not the command. The
  // process line appears here because the service runs; the stopped one above has none.
  mgr_.services["Zelvora"].fail_query_config = Error::New("QueryServiceConfig: Access is denied.");
  env_.out.str("");
  ASSERT_FALSE(run("status"));
  EXPECT_EQ(env_.out.str(),
            "Hizmet   : Zelvora\n"
            "Durum    : çalışıyor\n"
            "Süreç    : 4242\n");
}

TEST(Names, StatesAndStartTypes) {
  // Values outside 1 to 7 fall back to a text that shows the number, as 0 and 8 do.
  const std::pair<uint32_t, const char*> states[] = {
      {1, "durdu"},          {2, "başlatılıyor"},     {3, "durduruluyor"}, {4, "çalışıyor"},
      {5, "devam ettiriliyor"}, {6, "duraklatılıyor"}, {7, "duraklatıldı"},  {0, "bilinmeyen (0)"},
      {8, "bilinmeyen (8)"},
  };
  for (const auto& [state, name] : states) EXPECT_EQ(stateName(state), name) << state;

  struct StartCase {
    uint32_t type;
    bool delayed;
    const char* name;
  };
  // The delayed flag changes the name for type 2 alone: type 3 reads the same with and without it.
  const StartCase starts[] = {
      {2, true, "otomatik (gecikmeli)"}, {2, false, "otomatik"},   {3, false, "el ile"},
      {3, true, "el ile"},               {4, false, "devre dışı"}, {0, false, "bilinmeyen (0)"},
      {1, true, "bilinmeyen (1)"},
  };
  for (const StartCase& tc : starts) EXPECT_EQ(startTypeName(tc.type, tc.delayed), tc.name) << tc.type;
}

TEST(Commands, OnlyAnExactFirstWordIsACommand) {
  for (const char* w : {"install", "uninstall", "start", "stop", "status"}) {
    auto c = ParseCommand({w, "-config", "x.yaml"});
    ASSERT_TRUE(c) << w;
    EXPECT_EQ(c->word, w);
    EXPECT_EQ(c->args, (std::vector<std::string>{"-config", "x.yaml"}));
  }
  // Near misses: another case, a trailing space, a longer word, a leading dash, a command that is
  // not first, and no argument at all.
  const std::vector<std::vector<std::string>> not_commands = {
      {}, {"Install"}, {"install "}, {"installx"}, {"-install"}, {"update"}, {"-config", "x.yaml", "install"}, {""},
  };
  // The message must not index an empty list, which is the first case.
  for (const auto& args : not_commands) EXPECT_FALSE(ParseCommand(args)) << (args.empty() ? "" : args[0]);
  EXPECT_EQ(ParseCommand({"stop"})->args, std::vector<std::string>{});
}

}  // namespace
}  // namespace zelvora::service
