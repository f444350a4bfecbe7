/*
 * Runs the program's entry in the test's process through runWith and compares the returned error,
 * standard output and standard error. RunTest supplies a temporary tree and configuration files;
 * ServiceRunTest adds a RunSystem whose answers steer the run into the service branch and record
 * what the host is given. Runs that get as far as the service use a configuration that stops it at
 * its first step, so none of them starts serving. The environment, the working directory and the
 * default logger belong to the whole process, so a test that changes one has to put it back.
 */
#include "app/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/run_outcome.h"
#include "base/flags.h"
#include "service/host.h"
#include "testing/temp_tree.h"

namespace zelvora::app {
namespace {

namespace fs = std::filesystem;

// Longer than the 16 characters the configuration asks for. It shares the word "gizli" with the
// tunnel token and with the short secret of the rejected file below, so one search of the log
// finds a leak of any of them.
const std::string kSecret = "çok-gizli-api-anahtarı-0123456789";
const std::string kToken = "tünel-jetonu-gizli-0123456789";

// Compared byte for byte with standard error, so the four spaces and the tab before each flag's
// description count. The default path is asked from defaultConfigPath() because it depends on
// where the test executable lies.
std::string expectedUsage() {
  return "zelvora — Zelvora servisi\n"
         "\n"
         "Seçenekler:\n"
         "  -check\n"
         "    \tyalnızca yapılandırmayı doğrula ve çık\n"
         "  -config string\n"
         "    \tyapılandırma dosyası (zelvora.yaml) (default \"" +
         defaultConfigPath() +
         "\")\n"
         "  -debug\n"
         "    \tayrıntılı log\n"
         "  -version\n"
         "    \tsürümü yaz ve çık\n"
         "\n"
         "Hizmet komutları (yalnız Windows):\n"
         "  zelvora.exe install [-config <yol>]   hizmeti kur (makine açılışında başlar)\n"
         "  zelvora.exe uninstall                 hizmeti kaldır\n"
         "  zelvora.exe start                     hizmeti başlat\n"
         "  zelvora.exe stop                      hizmeti durdur\n"
         "  zelvora.exe status                    hizmet durumunu yaz\n"
         "\n"
         "Komut verilmezse konsol modunda çalışır (log ekrana yazılır).\n"
         "\n"
         "Güncelleme komutları:\n"
         "  zelvora.exe update --check [-config <yol>]   yeni sürüm var mı, bak (dosya değiştirmez)\n"
         "  zelvora.exe update --now   [-config <yol>]   yeni sürümü indir, doğrula, kur ve hizmeti yeniden başlat\n";
}

// Gives each test its own folder tree, so files written under the same name in two tests do not
// meet.
class RunTest : public ::testing::Test {
 protected:
  // Secrets left in the calling shell's environment could take part in the runs, so both variables
  // are removed before each test.
  void SetUp() override {
    ::unsetenv("ZELVORA_API_SECRET");
    ::unsetenv("ZELVORA_TUNNEL_TOKEN");
    // The folder that the valid configurations name as their root; a root whose folder is missing
    // ends the run with an error.
    tree_.Dir("arsiv");
  }

  std::string path(std::string_view name) const { return tree_.Path(name); }
  // Returns the string that the tests pass to -config and expect again at the start of error
  // messages.
  std::string write(std::string_view name, std::string_view content) const { return tree_.File(name, content); }

  // A configuration that loads and whose root exists.
  std::string validFile(std::string_view name = "zelvora.yaml") const {
    // Neither the preview folder nor the database is created here, and -check passes all the same:
    // of these paths only the root has to exist.
    return write(name, "roots:\n  - {id: arsiv, label: Arşiv, path: " + path("arsiv") +
                           "}\n"
                           "thumbs_dir: " +
                           path("onizleme") + "\ndb_path: " + path("zv.db") +
                           "\n"
                           "api_secret: " +
                           kSecret + "\ntunnel: {enabled: true, url: wss://relay.example.com/agent, token: " + kToken +
                           "}\n");
  }

  testing::TempTree tree_;
};

TEST_F(RunTest, HelpPrintsTheUsageAlone) {
  for (const char* flag : {"-h", "--h", "-help", "--help"}) {
    // -version stands after the help flag and is not acted on: parsing ends at the request for
    // help, so standard output stays empty.
    Outcome o = runWith({flag, "-version"});
    // Help comes back as an error of its own kind, which lets a caller tell it from a failure.
    EXPECT_TRUE(Is(o.err, ErrHelp)) << flag;
    EXPECT_EQ(o.err.text(), "flag: help requested");
    EXPECT_EQ(o.log, expectedUsage()) << flag;
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(RunTest, ParserFailuresPrintTheMessageThenTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages give the flag with one dash however it was typed, so --config is reported as -config.
  // Bad syntax is quoted whole instead, as in ---check. In -check=evet the part after the equals
  // sign is the value, and it is no boolean word.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-check=evet"}, "invalid boolean value \"evet\" for -check: parse error"},
      {{"---check"}, "bad flag syntax: ---check"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& tc : cases) {
    Outcome o = runWith(tc.args);
    ASSERT_TRUE(o.err) << tc.message;
    EXPECT_EQ(o.err.text(), tc.message);
    EXPECT_EQ(o.log, tc.message + "\n" + expectedUsage());
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(RunTest, VersionPrintsOneLineAndLoadsNothing) {
  // The last case names a file that does not exist and still succeeds, which shows that -version
  // is answered before the configuration is read and ahead of -check.
  for (std::vector<std::string> args : {std::vector<std::string>{"-version"}, {"--version"}, {"-version=true"},
                                        {"-config", path("yok.yaml"), "-check", "--version"}}) {
    Outcome o = runWith(args);
    EXPECT_FALSE(o.err) << o.err.text();
    EXPECT_EQ(o.out, "zelvora 1.0.0\n");
    EXPECT_EQ(o.log, "");
  }
  // With -version=false the run goes on to the configuration, and the missing file makes it fail.
  Outcome o = runWith({"-version=false", "-config", path("yok.yaml")});
  EXPECT_TRUE(o.err);
  EXPECT_EQ(o.out, "");
}

TEST_F(RunTest, CheckPrintsTheSummaryWithoutSecrets) {
  const std::string file = validFile();
  Outcome o = runWith({"-check", "-config", file});
  ASSERT_FALSE(o.err) << o.err.text();
  EXPECT_EQ(o.out, "yapılandırma geçerli: kökler=[arsiv] listen=127.0.0.1:7788 db=" + path("zv.db") +
                       " onizleme=" + path("onizleme") + " tunel=true api_anahtari=var\n");
  EXPECT_EQ(o.log, "");

  // Secrets from the environment stay out of the output as well.
  ::setenv("ZELVORA_API_SECRET", "ortamdaki-gizli-anahtar-0123", 1);
  // Run with -debug as well, so the more detailed log is covered by the search below.
  o = runWith({"--check", "--config=" + file, "-debug"});
  ::unsetenv("ZELVORA_API_SECRET");
  // The variable is removed before this check, which may leave the test early.
  ASSERT_FALSE(o.err);
  for (const std::string& secret : {kSecret, kToken, std::string("ortamdaki")}) {
    EXPECT_EQ(o.out.find(secret), std::string::npos);
    EXPECT_EQ(o.log.find(secret), std::string::npos);
  }
}

TEST_F(RunTest, ConfigurationFailuresAreLoggedAndReturned) {
  const std::string missing = path("yok.yaml");
  // A file with nothing but a comment counts as empty.
  const std::string empty = write("bos.yaml", "# yalnızca yorum\n");
  // The unknown key is on the third line, after listen and scan, and the message gives that line
  // and the enclosing key.
  const std::string unknown = write("bilinmeyen.yaml", "listen: \":1\"\nscan:\n  threads: 2\n");
  // Four faults in one file: an upper-case letter in the id, no db_path, no thumbs_dir and a
  // secret of 14 characters where 16 are needed. They are reported together in one error, not one
  // per run.
  const std::string invalid =
      write("hatali.yaml", "roots: [{id: Arsiv, path: " + path("arsiv") + "}]\napi_secret: gizli-ama-kısa\n");
  // This file is valid as text and fails later, when the roots are opened. Only "a" is listed in
  // the error, since the folder of "b" exists.
  const std::string no_root =
      write("kok.yaml", "roots:\n  - {id: a, path: " + path("yok") + "}\n  - {id: b, path: " + path("arsiv") +
                            "}\nthumbs_dir: /t\ndb_path: /d\napi_secret: " + kSecret + "\n");
  // A quote left open must not swallow the lines after it: neither the secret
  // that follows into a message, nor the last line into a passing check.
  const std::string head = "roots: [{id: arsiv, path: " + path("arsiv") + "}]\nthumbs_dir: /t\ndb_path: /d\n";
  const std::string open_middle =
      write("acik-orta.yaml", head + "listen: \"127.0.0.1:7788\napi_secret: " + kSecret + "\n");
  const std::string open_last = write("acik-son.yaml", head + "api_secret: \"" + kSecret + "\n");
  const std::string unclosed =
      ": yapılandırma okunamadı: satır 6, sütun 1: YAML sözdizimi hatası: found unexpected end of stream (while "
      "scanning a quoted scalar; ";
  struct Case {
    std::string file;
    std::string record;  // the error record's message
    std::string error;
  };
  const Case cases[] = {
      {missing, "yapılandırma okunamadı",
       "yapılandırma dosyası bulunamadı: " + missing + " (örnek için zelvora.example.yaml)"},
      {empty, "yapılandırma okunamadı", empty + ": yapılandırma dosyası boş"},
      {unknown, "yapılandırma okunamadı",
       unknown + ": yapılandırma okunamadı: satır 3: bilinmeyen anahtar \"threads\" (scan içinde)"},
      {invalid, "yapılandırma okunamadı",
       invalid +
           ": yapılandırma hatalı:\n"
           "  - roots[0].id (\"Arsiv\"): yalnızca küçük harf, rakam, '-' ve '_' kullanılabilir (en fazla 32 karakter)\n"
           "  - db_path: indeks veritabanının yolu boş olamaz\n"
           "  - thumbs_dir: önizleme klasörünün yolu boş olamaz\n"
           "  - api_secret: en az 16 karakter olmalı"},
      {open_middle, "yapılandırma okunamadı", open_middle + unclosed + "satır 4, sütun 9)"},
      {open_last, "yapılandırma okunamadı",
       open_last + ": yapılandırma okunamadı: satır 5, sütun 1: YAML sözdizimi hatası: found unexpected end of stream "
                   "(while scanning a quoted scalar; satır 4, sütun 13)"},
      {no_root, "arşiv kökleri kullanılamıyor",
       "arşiv kökleri kullanılamıyor:\n  - \"a\" kökü açılamadı (" + path("yok") + "): No such file or directory"},
  };
  for (const Case& tc : cases) {
    Outcome o = runWith({"-check", "-config", tc.file});
    ASSERT_TRUE(o.err) << tc.file;
    EXPECT_EQ(o.err.text(), tc.error);
    EXPECT_EQ(o.out, "");
    // One error record holding the error, quoted as log values are.
    EXPECT_NE(o.log.find(" level=ERROR msg=\"" + tc.record + "\" hata=\""), std::string::npos) << o.log;
    EXPECT_EQ(o.log.back(), '\n');
    // The validation and root errors have several lines, so a single line feed shows that those
    // inside the error were escaped in the record.
    EXPECT_EQ(std::count(o.log.begin(), o.log.end(), '\n'), 1) << o.log;
    // Catches the short secret of the invalid file too, which the search for kSecret would miss.
    EXPECT_EQ(o.log.find("gizli"), std::string::npos);
    EXPECT_EQ(o.log.find(kSecret), std::string::npos);
  }
}

TEST_F(RunTest, RelativeConfigPathIsResolvedAgainstTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  // The path below is relative, so the run has to start inside the tree. The old directory is set
  // again before the first check that can leave the test.
  fs::current_path(tree_.path());
  Outcome o = runWith({"-config", "alt/../yok.yaml", "-check"});
  fs::current_path(before);
  ASSERT_TRUE(o.err);
  // The folder "alt" does not exist, so "alt/.." is removed from the text of the path without
  // looking at the disk. The expected side is made canonical because the temporary folder may be
  // reached through a symbolic link.
  EXPECT_EQ(o.err.text(), "yapılandırma dosyası bulunamadı: " + fs::canonical(tree_.path()).string() +
                              "/yok.yaml (örnek için zelvora.example.yaml)");
}

TEST_F(RunTest, ConsoleRunHandsTheConfigurationToTheService) {
  // A preview folder below a plain file passes validation but stops the
  // service run at its first step, which shows that the run got this file's
  // values without starting to serve.
  write("dosya", "x");
  // The same shape as validFile, but with thumbs_dir below "dosya", where no folder can be made
  // because "dosya" is a file.
  const std::string file = write("zelvora.yaml", "roots:\n  - {id: arsiv, path: " + path("arsiv") +
                                                     "}\nthumbs_dir: " + path("dosya/onizleme") +
                                                     "\ndb_path: " + path("zv.db") + "\napi_secret: " + kSecret + "\n");
  // Leftover words after the flags are ignored, "install" included.
  for (std::vector<std::string> args : {std::vector<std::string>{"-config", file, "install"},
                                        {"-debug", "-config", file, "extra", "words"},
                                        {"-config", file, "--", "-check"}}) {
    // In the third case "--" ends the flags, so -check is a leftover word and the full run takes
    // place; read as a flag, it would have ended the run before the service. "install" is a
    // command only as the first argument.
    Outcome o = runWith(args);
    ASSERT_TRUE(o.err);
    // Only the start is compared, since the system's own reason follows the colon.
    EXPECT_TRUE(o.err.text().starts_with("önizleme klasörü oluşturulamadı (" + path("dosya/onizleme") + "): "))
        << o.err.text();
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(RunTest, ProcessLoggerIsTheDefaultOnlyWhileRunning) {
  std::ostringstream captured;
  // The sink writes into a stream that belongs to the test, so it must not be used after the test
  // has ended.
  class Capture : public LogSink {
   public:
    explicit Capture(std::ostringstream& s) : s_(s) {}
    void Write(std::string_view r) override { s_ << r; }
    std::ostringstream& s_;
  };
  SetDefaultLogger(Logger(std::make_shared<Capture>(captured), LogLevel::Info));
  Outcome o = runWith({"-check", "-config", path("yok.yaml")});
  ASSERT_TRUE(o.err);
  // Logged after the run has returned: finding it in captured shows that the earlier default
  // logger is in place again.
  DefaultLogger().Info("sonra");
  EXPECT_NE(captured.str().find("msg=sonra"), std::string::npos);
  // The failed run did log a configuration error; its absence here shows that the record went to
  // the run's own logger.
  EXPECT_EQ(captured.str().find("yapılandırma"), std::string::npos);
  // captured ends with this test, so the default logger must not keep the sink beyond it.
  SetDefaultLogger(Logger());
}

TEST_F(RunTest, ServiceCommandsGetTheAbsoluteConfigurationAndLoadNothing) {
  struct Call {
    std::string word;
    service::Config cfg;
  };
  std::vector<Call> calls;
  RunSystem system;
  // Stands in for the system's service control: it notes the word and the configuration, and fails
  // for "stop" alone to show how an error comes back.
  system.control = [&](const std::string& word, const service::Config& cfg, std::ostream& out, std::ostream&) {
    calls.push_back({word, cfg});
    out << "yapıldı\n";
    return word == "stop" ? Error::New("durdurulamadı") : Error();
  };
  const fs::path before = fs::current_path();
  fs::current_path(tree_.path());
  // The named file does not exist, so success shows that install does not load it.
  Outcome o = runWith({"install", "-config", "alt/../yok.yaml", "-debug", "fazla"}, system);
  fs::current_path(before);
  ASSERT_FALSE(o.err) << o.err.text();
  EXPECT_EQ(o.out, "yapıldı\n");
  EXPECT_EQ(o.log, "");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].word, "install");
  EXPECT_EQ(calls[0].cfg.Name, "");  // the commands apply the defaults
  // Only -config is handed on, made absolute so that it does not depend on the directory the
  // service later starts in. -debug and the extra word are dropped.
  EXPECT_EQ(calls[0].cfg.Args, (std::vector<std::string>{"-config", fs::canonical(tree_.path()).string() + "/yok.yaml"}));

  // The error from control is returned as it is, without a prefix.
  EXPECT_EQ(runWith({"stop"}, system).err.text(), "durdurulamadı");
  // Without -config the default path is still written out in the arguments.
  EXPECT_EQ(calls.back().cfg.Args, (std::vector<std::string>{"-config", defaultConfigPath()}));

  // -version wins, also after a command word; -h still asks for help.
  calls.clear();
  // calls was emptied just before, so the last check of this test proves that neither of these two
  // runs reached control.
  o = runWith({"install", "-version"}, system);
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.out, "zelvora 1.0.0\n");
  EXPECT_TRUE(Is(runWith({"status", "-h"}, system).err, ErrHelp));
  EXPECT_TRUE(calls.empty());
}

// The service branch with the system's answers replaced: started by the
// service manager, the executable in bin/, and a host that calls the run at
// once with a live context.
class ServiceRunTest : public RunTest {
 protected:
  // The base set-up comes first, as it clears the environment. The functions set here capture this
  // and build paths from tree_ when they are called.
  void SetUp() override {
    RunTest::SetUp();
    tree_.Dir("bin");
    system_.isService = [] { return true; };
    // No such file is created; only its folder matters, because the default log folder, bin/logs,
    // is placed beside it.
    system_.exePath = [this] { return path("bin/zelvora"); };
    system_.serviceLogsToFile = true;
    system_.hostService = [this](const service::Config& cfg, service::RunFunc run) {
      // Kept before the run is called, so hosted_ is set even though the run returns an error.
      hosted_ = cfg;
      return run(Context::Background());
    };
  }

  // A configuration whose service run stops at its first step (a preview
  // folder below a file), so the run's error shows that it was called.
  std::string stoppingConfig(std::string_view log_dir) {
    write("dosya", "x");
    std::string yaml = "roots:\n  - {id: arsiv, path: " + path("arsiv") + "}\nthumbs_dir: " +
                       path("dosya/onizleme") + "\ndb_path: " + path("zv.db") + "\napi_secret: " + kSecret + "\n";
    // An empty log_dir leaves the key out of the file altogether, which selects the default
    // folder.
    if (!log_dir.empty()) yaml += "log_dir: \"" + std::string(log_dir) + "\"\n";
    return write("zelvora.yaml", yaml);
  }

  // The text of the one log file in folder.
  std::string logText(const std::string& folder) {
    std::vector<fs::path> files;
    // A missing folder gives an empty list, and the count below reports it instead of an exception
    // from the iterator.
    if (fs::exists(folder)) {
      for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    }
    EXPECT_EQ(files.size(), 1u) << folder;
    // The check above records a failure but does not stop, so this return keeps files[0] from
    // being read when the list is empty.
    if (files.size() != 1) return "";
    EXPECT_TRUE(files[0].filename().string().starts_with("zelvora-")) << files[0];
    std::ifstream in(files[0]);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  RunSystem system_;
  // Empty until the host is called, which is how a test tells that the service was reached. It
  // keeps its value between runs of one test, so a second run needs a reset first.
  std::optional<service::Config> hosted_;
};

TEST_F(ServiceRunTest, LogsIntoTheFolderBesideTheExecutableAndHostsTheRun) {
  Outcome o = runWith({"-config", stoppingConfig("")}, system_);
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(o.err.text().starts_with("önizleme klasörü oluşturulamadı (")) << o.err.text();
  ASSERT_TRUE(hosted_);
  EXPECT_EQ(hosted_->Name, "");
  // The records go to the file in place of standard error, not to both.
  EXPECT_EQ(o.log, "");
  const std::string text = logText(path("bin/logs"));
  EXPECT_NE(text.find("level=INFO msg=\"log dosyaya yazılıyor\" dosya=" + path("bin/logs") + "/zelvora-"),
            std::string::npos)
      << text;
}

TEST_F(ServiceRunTest, AConfiguredLogFolderReplacesTheDefaultOne) {
  Outcome o = runWith({"-config", stoppingConfig(path("baska/logs"))}, system_);
  ASSERT_TRUE(hosted_);
  EXPECT_EQ(o.log, "");
  // logText asks for exactly one file, so the empty text means a log that was created and never
  // written to.
  EXPECT_EQ(logText(path("bin/logs")), "");  // opened first, then closed unused
  const std::string text = logText(path("baska/logs"));
  EXPECT_NE(text.find("msg=\"log dosyaya yazılıyor\" dosya=" + path("baska/logs") + "/zelvora-"), std::string::npos)
      << text;

  // The default folder's own text opens no second log.
  fs::remove_all(path("bin/logs"));
  // Cleared so that the check after the run speaks for this run. The folder is removed above for
  // the same reason: the first run's file would make two.
  hosted_.reset();
  runWith({"-config", stoppingConfig(path("bin/logs"))}, system_);
  ASSERT_TRUE(hosted_);
  // logText also proves that there is one file, so the folder was not opened a second time under
  // its configured name.
  EXPECT_NE(logText(path("bin/logs")).find("msg=\"log dosyaya yazılıyor\""), std::string::npos);
}

TEST_F(ServiceRunTest, ConfigurationFailuresAreRecordedInTheDefaultLog) {
  Outcome o = runWith({"-config", path("yok.yaml")}, system_);
  ASSERT_TRUE(o.err);
  // The run failed while loading, so the host was not called.
  EXPECT_FALSE(hosted_);
  EXPECT_EQ(o.log, "");
  // The default log is opened before the configuration is read, which gives this error a place to
  // be written.
  EXPECT_NE(logText(path("bin/logs")).find("level=ERROR msg=\"yapılandırma okunamadı\""), std::string::npos);
}

TEST_F(ServiceRunTest, FailuresBeforeTheServiceStarts) {
  // A log folder that cannot be made ends the process before the dispatcher.
  write("bin/logs", "dosya");
  // "bin/logs" is a plain file here, so the folder cannot be made.
  Outcome o = runWith({"-config", stoppingConfig("")}, system_);
  EXPECT_TRUE(o.err.text().starts_with("log klasörü oluşturulamadı (" + path("bin/logs") + "): ")) << o.err.text();
  EXPECT_FALSE(hosted_);

  // The plain file is still in the way, yet the error is the one from isService: the way of
  // running is settled before a log folder is tried.
  system_.isService = [] { return Result<bool>(Fail(Error::New("süreç listesi okunamadı"))); };
  o = runWith({"-config", stoppingConfig("")}, system_);
  EXPECT_EQ(o.err.text(), "çalışma biçimi belirlenemedi: süreç listesi okunamadı");
}

TEST_F(ServiceRunTest, WhereStandardErrorIsKeptOnlyAConfiguredFolderGetsFiles) {
  system_.serviceLogsToFile = false;
  Outcome o = runWith({"-config", stoppingConfig("")}, system_);
  ASSERT_TRUE(hosted_);
  // No default folder is made in this mode, so the records stay on standard error and the message
  // about a log file is missing there.
  EXPECT_FALSE(fs::exists(path("bin/logs")));
  EXPECT_EQ(o.log.find("log dosyaya yazılıyor"), std::string::npos) << o.log;

  o = runWith({"-config", stoppingConfig(path("gunluk"))}, system_);
  // A configured folder takes the records away from standard error in this mode too.
  EXPECT_EQ(o.log, "");
  EXPECT_NE(logText(path("gunluk")).find("msg=\"log dosyaya yazılıyor\""), std::string::npos);
}

TEST(Paths, DefaultConfigIsBesideTheExecutable) {
  const std::string exe = exePath();
  ASSERT_FALSE(exe.empty());
  // The name of the test executable as the build makes it; renaming that target means changing
  // this line.
  EXPECT_EQ(fs::path(exe).filename(), "t_app_run_test");
  EXPECT_EQ(defaultConfigPath(), (fs::path(exe).parent_path() / "zelvora.yaml").string());
}

}  // namespace
}  // namespace zelvora::app
