// End-to-end self-update: an installed copy of a test build (signing key of
// the tests, version 1.0.0) updates itself from a release server on loopback,
// over plain HTTP and over HTTPS with a CA made for the test; manifests are
// signed with zelvora-release. Bad releases install nothing and leave no file
// behind; the good one is swapped in, and the next start confirms it or, when
// the new executable reports another version, rolls back. An update killed
// half way through its download leaves the running executable in place, and
// a second update while one downloads is refused.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/raw_client.h"
#include "testing/release_server.h"
#include "testing/temp_tree.h"
#include "testing/zelvora_process.h"

namespace zelvora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::ReleaseServer;

constexpr const char* kCurrent = ZELVORA_VERSION;
constexpr const char* kNext = ZV_TEST_NEXT_VERSION;
// The secret of the key the test builds carry (RFC 8032's first test vector).
constexpr const char* kTestSecret = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Starts a program with args and the extra environment; its output goes to
// files in dir named after tag.
pid_t startProgram(const testing::TempTree& dir, const std::string& bin, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {},
                   const std::string& tag = "cmd") {
  const std::string out_path = dir.Path(tag + ".out"), err_path = dir.Path(tag + ".err");
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setenv("ZELVORA_API_SECRET", testing::kServiceSecret, 1);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for a program started by startProgram.
Ran waitProgram(const testing::TempTree& dir, pid_t pid, const std::string& tag = "cmd") {
  Ran r;
  int st = 0;
  if (pid > 0 && ::waitpid(pid, &st, 0) == pid) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = readFile(dir.Path(tag + ".out"));
  r.err = readFile(dir.Path(tag + ".err"));
  return r;
}

// Runs a program with args and the extra environment, and waits for it.
Ran runProgram(const testing::TempTree& dir, const std::string& bin, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
  return waitProgram(dir, startProgram(dir, bin, args, env));
}

class UpdateE2E : public ::testing::TestWithParam<bool> {
 protected:
  UpdateE2E() {
    if (GetParam()) {
      pki_ = std::make_unique<testing::TestPKI>();
      server_ = std::make_unique<ReleaseServer>(pki_->Cert("good"), pki_->Key("good"));
      env_.emplace_back("SSL_CERT_FILE", pki_->CA());
    } else {
      server_ = std::make_unique<ReleaseServer>();
    }
    exe_ = dir_.Path("kurulum/zelvora");
    fs::create_directories(dir_.Path("kurulum"));
    fs::copy_file(ZV_BINARY_DIR "/zelvora_test_current", exe_);
    dir_.File("gizli.key", std::string(kTestSecret) + "\n");
    z_ = std::make_unique<testing::Zelvora>(
        dir_, testing::FreePort(), "",
        fmt::format("update:\n  manifest_url: {}\n  channel: Stable\n", server_->URL("/m.json")));
    z_->SetBinary(exe_);
    for (const auto& [name, value] : env_) z_->SetEnv(name, value);
  }

  static const std::string& NextBinary() {
    static const std::string bytes = readFile(ZV_BINARY_DIR "/zelvora_test_next");
    return bytes;
  }
  static const std::string& CurrentBinary() {
    static const std::string bytes = readFile(ZV_BINARY_DIR "/zelvora_test_current");
    return bytes;
  }

  // A manifest signed by zelvora-release for the binary at /zelvora-next.
  std::string Sign(const std::string& version, std::vector<std::string> extra = {}) {
    const std::string file = dir_.Path("yayin/zelvora-next");
    if (!fs::exists(file)) {
      fs::create_directories(dir_.Path("yayin"));
      std::ofstream(file, std::ios::binary) << NextBinary();
    }
    std::vector<std::string> args = {"sign",     "-key", dir_.Path("gizli.key"), "-version", version,
                                     "-url",     server_->URL("/zelvora-next")};
    bool has_digest = false;
    for (const auto& a : extra) has_digest = has_digest || a == "-sha256";
    if (!has_digest) args.insert(args.end(), {"-file", file});
    args.insert(args.end(), extra.begin(), extra.end());
    Ran r = runProgram(dir_, ZV_BINARY_DIR "/zelvora-release", args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  void Serve(std::string manifest, ReleaseServer::Answer binary = {200, "", std::nullopt, false}) {
    if (binary.body.empty() && binary.status == 200) binary.body = NextBinary();
    server_->Set("/m.json", {200, std::move(manifest), std::nullopt, false});
    server_->Set("/zelvora-next", std::move(binary));
  }
  Ran Update(const std::string& mode) { return runProgram(dir_, exe_, {"update", mode, "-config", z_->config()}, env_); }
  std::string Version() { return runProgram(dir_, exe_, {"-version"}).out; }
  std::vector<std::string> Installed() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.Path("kurulum"))) {
      if (e.path().filename() != "zelvora.update-lock") names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Header() {
    return fmt::format("Çalışan sürüm: {}\nKanal: Stable\nBildirim adresi: {}\n", kCurrent, server_->URL("/m.json"));
  }

  testing::TempTree dir_;
  std::unique_ptr<testing::TestPKI> pki_;
  std::unique_ptr<ReleaseServer> server_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string exe_;
  std::unique_ptr<testing::Zelvora> z_;
};

TEST_P(UpdateE2E, BadReleasesInstallNothingAndTheGoodOneIsConfirmedAtTheNextStart) {
  const std::string good = Sign(kNext, {"-notes", "Yenilikler:\nhızlı arama"});
  const std::string other_digest(64, 'e');
  struct Case {
    std::string name;
    std::string manifest;
    ReleaseServer::Answer binary;
    std::string check_error;  // empty: the check finds the release
    std::string now_error;    // a prefix of the error of --now
  };
  const std::vector<Case> cases = {
      {"tampered", std::regex_replace(good, std::regex("hızlı arama"), "kötü arama"), {}, "sürüm bildiriminin imzası doğrulanamadı",
       "sürüm bildiriminin imzası doğrulanamadı"},
      {"downgraded", Sign("0.9.0"), {}, fmt::format("sürüm düşürme reddedildi: bildirim 0.9.0, çalışan {}", kCurrent),
       "sürüm düşürme reddedildi"},
      {"wrong channel", Sign(kNext, {"-channel", "beta"}), {},
       "sürüm bildirimi başka bir kanala ait: bildirim \"beta\", kurulum \"Stable\"", "sürüm bildirimi başka bir kanala ait"},
      {"oversized manifest", Sign(kNext, {"-notes", std::string(70000, 'n')}), {},
       "sürüm bildirimi geçersiz: JSON çözülemedi: ", "sürüm bildirimi geçersiz: JSON çözülemedi: "},
      {"oversized download", good, {200, "kısa", uint64_t{256} << 20 | 1, false}, "",
       "indirilen dosya sınırı aştı (268435456 bayttan büyük)"},
      {"truncated", good, {200, NextBinary().substr(0, NextBinary().size() / 2), NextBinary().size(), false}, "",
       "indirme yarıda kesildi: "},
      {"wrong digest", Sign(kNext, {"-sha256", other_digest, "-notes", "Yenilikler:\nhızlı arama"}), {}, "",
       "indirilen dosyanın özeti bildirimdekiyle uyuşmuyor: beklenen " + other_digest + ", gelen "},
  };
  if (GetParam()) {
    // A server whose certificate the system does not trust is not asked.
    Serve(good);
    Ran untrusted = runProgram(dir_, exe_, {"update", "--check", "-config", z_->config()});
    EXPECT_EQ(untrusted.status, 1);
    EXPECT_NE(untrusted.err.find("\nzelvora: sürüm bildirimine ulaşılamadı (" + server_->URL("/m.json") + "): "),
              std::string::npos)
        << untrusted.err;
    EXPECT_NE(untrusted.err.find("certificate"), std::string::npos) << untrusted.err;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.manifest, c.binary);
    Ran check = Update("--check");
    if (c.check_error.empty()) {
      EXPECT_EQ(check.status, 0) << check.err;
      EXPECT_EQ(check.out, Header() + fmt::format("Yeni sürüm var: {}\n", kNext) +
                               "Notlar: Yenilikler:\nhızlı arama\nKurmak için: zelvora.exe update --now\n");
    } else {
      EXPECT_EQ(check.status, 1);
      EXPECT_EQ(check.out, Header());
      EXPECT_NE(check.err.find("\nzelvora: " + c.check_error), std::string::npos) << check.err;
    }
    Ran now = Update("--now");
    EXPECT_EQ(now.status, 1);
    EXPECT_NE(now.err.find("\nzelvora: " + c.now_error), std::string::npos) << now.err;
    EXPECT_EQ(Installed(), std::vector<std::string>{"zelvora"});
    EXPECT_EQ(Version(), fmt::format("zelvora {}\n", kCurrent));
  }
  EXPECT_TRUE(readFile(exe_) == CurrentBinary());

  Serve(good);
  Ran now = Update("--now");
  ASSERT_EQ(now.status, 0) << now.err;
  EXPECT_EQ(now.out, Header() + fmt::format("Güncellendi: {} → {}\n", kCurrent, kNext) +
                         "Yeni ikili yerine kondu. Etkin olması için hizmeti yeniden başlatın:\n"
                         "  zelvora.exe stop && zelvora.exe start\n"
                         "Not: hizmet kendiliğinden yeniden başlatılamıyor: süreç bir systemd hizmeti olarak "
                         "çalışmıyor\n");
  EXPECT_EQ(Installed(), (std::vector<std::string>{"zelvora", "zelvora.old"}));
  EXPECT_TRUE(readFile(exe_) == NextBinary());
  EXPECT_TRUE(readFile(exe_ + ".old") == CurrentBinary());
  EXPECT_EQ(Version(), fmt::format("zelvora {}\n", kNext));

  // The next start confirms the new version and drops the backup.
  ASSERT_NO_FATAL_FAILURE(z_->StartAndWaitForScan());
  EXPECT_GE(z_->Find(fmt::format("level=INFO msg=\"güncelleme açılış denetimi\" sonuç=confirmed önceki={} şimdiki={} "
                                 "not=\"\"",
                                 kCurrent, kNext)),
            0)
      << z_->Log();
  EXPECT_EQ(Installed(), std::vector<std::string>{"zelvora"});
  json h = z_->GetJSON("/api/v1/health");
  EXPECT_EQ(h["version"], kNext);
  EXPECT_EQ(h["update"]["applied_version"], kNext);
  EXPECT_EQ(h["update"]["last_result"], "updated");
  EXPECT_EQ(h["update"]["pending_restart"], false);
  z_->Stop();
}

INSTANTIATE_TEST_SUITE_P(Transports, UpdateE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HTTPS" : "HTTP"; });

class RollBackE2E : public UpdateE2E {};

TEST_P(RollBackE2E, ANewExecutableOfAnotherVersionIsRolledBack) {
  // The manifest promises a version the delivered executable is not.
  Serve(Sign("1.0.9"));
  Ran now = Update("--now");
  ASSERT_EQ(now.status, 0) << now.err;
  EXPECT_EQ(Version(), fmt::format("zelvora {}\n", kNext));

  ASSERT_NO_FATAL_FAILURE(z_->StartAndWaitForScan());
  EXPECT_GE(z_->Find(fmt::format("level=INFO msg=\"güncelleme açılış denetimi\" sonuç=rolled_back önceki=1.0.9 "
                                 "şimdiki={} not=\"önceki ikili geri kondu: {}.failed incelenebilir\"",
                                 kNext, exe_)),
            0)
      << z_->Log();
  EXPECT_GE(z_->Find("level=WARN msg=\"geri alma sonrası yeniden başlatma yapılamadı\""), 0);
  json h = z_->GetJSON("/api/v1/health");
  EXPECT_EQ(h["update"]["rolled_back_from"], "1.0.9");
  EXPECT_EQ(h["update"]["last_error"], fmt::format("sürüm 1.0.9 ayağa kalkmadı, {} geri alındı", kNext));
  z_->Stop();

  EXPECT_EQ(Installed(), (std::vector<std::string>{"zelvora", "zelvora.failed"}));
  EXPECT_EQ(Version(), fmt::format("zelvora {}\n", kCurrent));
  EXPECT_TRUE(readFile(exe_ + ".failed") == NextBinary());

  // The previous executable starts with nothing left to settle.
  ASSERT_NO_FATAL_FAILURE(z_->StartAndWaitForScan());
  EXPECT_LT(z_->Find("güncelleme açılış denetimi"), 0) << z_->Log();
  z_->Stop();
}

// The updating process is killed while the release has arrived half way: the
// running executable stays in place and runs, and the next attempt installs
// the release over the partial download.
class KilledE2E : public UpdateE2E {};

TEST_P(KilledE2E, AnUpdateKilledHalfWayThroughTheDownloadLeavesTheExecutableInPlace) {
  const std::string& next = NextBinary();
  const size_t half = next.size() / 2;
  const std::string good = Sign(kNext);
  Serve(good, {200, next.substr(0, half), next.size(), false});
  server_->HoldOpen("/zelvora-next");
  const pid_t pid = startProgram(dir_, exe_, {"update", "--now", "-config", z_->config()}, env_);
  const std::string partial = exe_ + ".download";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  // The file may lag behind what arrived by one buffer of the writer.
  while (fs::file_size(partial, ec) + 65536 < half && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  Ran killed = waitProgram(dir_, pid);
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  EXPECT_GE(fs::file_size(partial, ec) + 65536, half);
  EXPECT_EQ(Installed(), (std::vector<std::string>{"zelvora", "zelvora.download"}));
  EXPECT_EQ(Version(), fmt::format("zelvora {}\n", kCurrent));

  Serve(good);
  Ran now = Update("--now");
  ASSERT_EQ(now.status, 0) << now.err;
  EXPECT_EQ(Installed(), (std::vector<std::string>{"zelvora", "zelvora.old"}));
  EXPECT_TRUE(readFile(exe_) == next);
  EXPECT_EQ(Version(), fmt::format("zelvora {}\n", kNext));
}

// Two "update --now" at once (the service's loop beside an operator): the one
// that comes while the other downloads is refused, and the other installs a
// whole executable.
class RaceE2E : public UpdateE2E {};

TEST_P(RaceE2E, AnUpdateWhileAnotherDownloadsIsRefused) {
  const std::string& next = NextBinary();
  Serve(Sign(kNext));
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, open = false;
  server_->SetNext("/zelvora-next", {200, next, std::nullopt, false}, next.size() / 2, [&] {
    std::unique_lock lk(mu);
    reached = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  });
  const pid_t first = startProgram(dir_, exe_, {"update", "--now", "-config", z_->config()}, env_, "ilk");
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return reached; });
  }
  Ran second;
  if (reached) second = Update("--now");
  {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  if (!reached) ::kill(first, SIGKILL);
  Ran ran = waitProgram(dir_, first, "ilk");
  ASSERT_TRUE(reached) << ran.err;
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_NE(second.err.find("zelvora: başka bir güncelleme sürüyor"), std::string::npos) << second.err;
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(readFile(exe_) == next);
  EXPECT_EQ(Installed(), (std::vector<std::string>{"zelvora", "zelvora.old"}));
  EXPECT_EQ(Version(), fmt::format("zelvora {}\n", kNext));
}

INSTANTIATE_TEST_SUITE_P(Plain, RaceE2E, ::testing::Values(false), [](const auto&) { return "HTTP"; });
INSTANTIATE_TEST_SUITE_P(Plain, RollBackE2E, ::testing::Values(false), [](const auto&) { return "HTTP"; });
INSTANTIATE_TEST_SUITE_P(Plain, KilledE2E, ::testing::Values(false), [](const auto&) { return "HTTP"; });

}  // namespace
}  // namespace zelvora
