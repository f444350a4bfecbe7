// Runs the real executable and looks at its exit status and both outputs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/command.h"
#include "testing/temp_tree.h"

// Each test starts the built binary as a child process through runZelvora and compares the
// returned Result with the exact exit status and messages. The helper gives the child a copy of
// this process's environment without the ZELVORA_ entries, plus what the test passes in, so a run
// depends on its arguments and on the machine. Tests whose outcome would change with systemd or
// with a configuration file beside the binary look for it first and skip themselves. The
// environment has to be declared here because POSIX leaves that to the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace platform = zelvora::platform;
using zelvora::Context;

// Every command here answers at once; a run that takes longer is killed and
// fails the test.
constexpr auto kRunLimit = std::chrono::seconds(60);

// The status starts at -1 so that a run that never happened cannot pass for a success with status
// 0.
struct Result {
  int64_t status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out, err;
};

// Starts zelvora with args and extra environment entries ("NAME=value"), and
// collects everything it writes until it ends.
Result runZelvora(const std::vector<std::string>& args, const std::vector<std::string>& env_extra = {}) {
  platform::Command cmd;
  // Adjacent literals are joined at compile time, so ZV_BINARY_DIR must be defined as a quoted
  // string.
  cmd.path = ZV_BINARY_DIR "/zelvora";
  cmd.args = args;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v = *e;
    // A ZELVORA_API_SECRET inherited from the developer's shell would otherwise supply the key
    // that CheckValidatesTheConfiguration expects to be missing.
    if (v.starts_with("ZELVORA_")) continue;
    env.emplace_back(v);
  }
  // Added after the filter, so a ZELVORA_ entry given by a test does reach the child.
  env.insert(env.end(), env_extra.begin(), env_extra.end());
  cmd.env = std::move(env);
  cmd.collect_stdout = true;
  Result r;
  // Output may arrive in several pieces, so each is appended. The sink refers to r, which must
  // outlive the run.
  cmd.stderr_sink = [&r](std::string_view chunk) { r.err.append(chunk); };
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kRunLimit);
  auto ran = platform::RunCommandExit(ctx, cmd);
  cancel();
  if (!ran) {
    // The ASSERT macros need a function returning void, so the failure is recorded and the caller
    // goes on with status -1.
    ADD_FAILURE() << cmd.path << ": " << ran.error().text();
    return r;
  }
  r.status = ran->code;
  r.out = std::move(ran->out);
  return r;
}

TEST(Cli, HelpGivesTheUsageAndStatusOne) {
  Result r = runZelvora({"-h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the start and the end of the usage are fixed; options listed between them can change
  // without touching this test.
  EXPECT_TRUE(r.err.starts_with("zelvora — Zelvora servisi\n\nSeçenekler:\n  -check\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("yeni sürümü indir, doğrula, kur ve hizmeti yeniden başlat\n"
                              "zelvora: flag: help requested\n"))
      << r.err;
}

TEST(Cli, VersionPrintsTheBuildVersion) {
  for (const char* flag : {"-version", "--version"}) {
    Result r = runZelvora({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "zelvora 1.0.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, ServiceCommandsWithoutSystemdFailWithOneLine) {
  // Where systemd runs the commands would really install: not here.
  if (fs::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs this machine";
  for (const char* word : {"install", "uninstall", "start", "stop", "status"}) {
    Result r = runZelvora({word, "-config", "/yok/zelvora.yaml"});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err,
              "zelvora: hizmet yöneticisi yok: systemd bu makinede çalışmıyor (/run/systemd/system bulunamadı)\n")
        << word;
  }
  // -version comes first and installs nothing.
  Result r = runZelvora({"install", "-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "zelvora 1.0.0\n");
  EXPECT_EQ(r.err, "");
}

TEST(Cli, UnknownFlagFailsWithTheParserMessage) {
  Result r = runZelvora({"-port", "80"});
  EXPECT_EQ(r.status, 1);
  // The parser's message is expected twice: bare above the usage, then with the program's prefix
  // as the last line.
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -port\nzelvora — Zelvora servisi\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nzelvora: flag provided but not defined: -port\n")) << r.err;
}

TEST(Cli, WithoutArgumentsTheConfigurationBesideTheExecutableIsRead) {
  // The expected message holds the path with symbolic links resolved, so a build directory reached
  // through a link still matches.
  const std::string beside = fs::canonical(ZV_BINARY_DIR).string() + "/zelvora.yaml";
  if (fs::exists(beside)) GTEST_SKIP() << beside << " exists";
  Result r = runZelvora({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string message = "yapılandırma dosyası bulunamadı: " + beside + " (örnek için zelvora.example.yaml)";
  // Once as the error record, once as the final line.
  EXPECT_NE(r.err.find(" level=ERROR msg=\"yapılandırma okunamadı\" hata=\"" + message + "\"\n"), std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\nzelvora: " + message + "\n")) << r.err;
}

TEST(Cli, CheckValidatesTheConfiguration) {
  zelvora::testing::TempTree tree;
  const fs::path dir = tree.path();
  fs::create_directory(dir / "arsiv");
  const std::string file = (dir / "zelvora.yaml").string();
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // child reads it.
  std::ofstream(file) << "roots:\n  - id: arsiv\n    path: " << (dir / "arsiv").string() << "\n"
                      << "thumbs_dir: " << (dir / "onizleme").string() << "\n"
                      << "db_path: " << (dir / "zv.db").string() << "\n";
  const std::string secret = "ZELVORA_API_SECRET=ortamdan-gelen-gizli-anahtar";

  Result ok = runZelvora({"-check", "-config", file}, {secret});
  EXPECT_EQ(ok.status, 0);
  // The key is reported only as present (var), without its value.
  EXPECT_EQ(ok.out, "yapılandırma geçerli: kökler=[arsiv] listen=127.0.0.1:7788 db=" + (dir / "zv.db").string() +
                        " onizleme=" + (dir / "onizleme").string() + " tunel=false api_anahtari=var\n");
  EXPECT_EQ(ok.err, "");

  Result no_secret = runZelvora({"-check", "-config", file});
  EXPECT_EQ(no_secret.status, 1);
  EXPECT_EQ(no_secret.out, "");
  EXPECT_TRUE(no_secret.err.ends_with("\nzelvora: " + file +
                                      ": yapılandırma hatalı:\n"
                                      "  - api_secret: boş — ZELVORA_API_SECRET ortam değişkeniyle verin (dosyaya "
                                      "yazmayın)\n"))
      << no_secret.err;

  // This removes the directory only because it is empty, and comes last because the runs above
  // name it as their root.
  fs::remove(dir / "arsiv");
  Result no_root = runZelvora({"-check", "-config", file}, {secret});
  EXPECT_EQ(no_root.status, 1);
  EXPECT_EQ(no_root.out, "");
  EXPECT_NE(no_root.err.find("msg=\"arşiv kökleri kullanılamıyor\""), std::string::npos);
  // The secret was passed to this run, so even its beginning must not show up in the error output.
  EXPECT_EQ(no_root.err.find("ortamdan-gelen"), std::string::npos);
}

}  // namespace
