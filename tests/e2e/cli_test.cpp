// Runs the real executable and looks at its exit status and both outputs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_tree.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out, err;
};

// Starts zelvora with args and extra environment entries ("NAME=value"), and
// collects everything it writes until it ends.
Result runZelvora(const std::vector<std::string>& args, const std::vector<std::string>& env_extra = {}) {
  const std::string exe = ZV_BINARY_DIR "/zelvora";
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v = *e;
    if (v.starts_with("ZELVORA_")) continue;
    env_store.emplace_back(v);
  }
  for (const std::string& e : env_extra) env_store.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Result r;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << exe;
    return r;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, 30000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

TEST(Cli, HelpGivesTheUsageAndStatusOne) {
  Result r = runZelvora({"-h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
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
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -port\nzelvora — Zelvora servisi\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nzelvora: flag provided but not defined: -port\n")) << r.err;
}

TEST(Cli, WithoutArgumentsTheConfigurationBesideTheExecutableIsRead) {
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
  std::ofstream(file) << "roots:\n  - id: arsiv\n    path: " << (dir / "arsiv").string() << "\n"
                      << "thumbs_dir: " << (dir / "onizleme").string() << "\n"
                      << "db_path: " << (dir / "zv.db").string() << "\n";
  const std::string secret = "ZELVORA_API_SECRET=ortamdan-gelen-gizli-anahtar";

  Result ok = runZelvora({"-check", "-config", file}, {secret});
  EXPECT_EQ(ok.status, 0);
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

  fs::remove(dir / "arsiv");
  Result no_root = runZelvora({"-check", "-config", file}, {secret});
  EXPECT_EQ(no_root.status, 1);
  EXPECT_EQ(no_root.out, "");
  EXPECT_NE(no_root.err.find("msg=\"arşiv kökleri kullanılamıyor\""), std::string::npos);
  EXPECT_EQ(no_root.err.find("ortamdan-gelen"), std::string::npos);
}

}  // namespace
