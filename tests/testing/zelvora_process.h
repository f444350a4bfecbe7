// The real zelvora binary as a test fixture: one process on its own
// temporary archive, catalog, preview folder and loopback port, its standard
// output and error kept in one file that the test reads as log lines, and
// signed requests sent to it with the project's own client.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/client.h"
#include "testing/temp_tree.h"

namespace zelvora::testing {

using namespace std::chrono_literals;

// The API secret every fixture process runs with.
inline constexpr const char* kServiceSecret = "e2e-gizli-anahtar-0123456789";

inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One zelvora process on its own archive, catalog and port. Its standard
// output and error go to one file, read back as log lines.
class Zelvora {
 public:
  // extra_config is appended to the configuration (top-level keys).
  explicit Zelvora(const TempTree& dir, int port, std::string_view extra_config = "") : dir_(dir), port_(port) {
    dir.File("arsiv/deniz kıyısı.jpg", "jpg");
    dir.File("arsiv/notlar.txt", "metin");
    dir.File("arsiv/Videolar/klip.mp4", "mp4");
    dir.File("arsiv/Videolar/2024/tatil.mp4", "mp4");
    config_ = dir.Path("zelvora.yaml");
    std::ofstream(config_) << fmt::format(
        "roots:\n"
        "  - id: arsiv\n"
        "    label: \"Arşiv\"\n"
        "    path: {}\n"
        "thumbs_dir: {}\n"
        "db_path: {}\n"
        "listen: \"127.0.0.1:{}\"\n"
        "update:\n"
        "  enabled: false\n"
        "{}",
        dir.Path("arsiv"), dir.Path("onizleme"), dir.Path("katalog/zelvora.db"), port, extra_config);
    log_ = dir.Path("zelvora.log");
  }
  ~Zelvora() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string addr() const { return fmt::format("127.0.0.1:{}", port_); }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& config() const { return config_; }

  void Start() {
    int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    std::string bin = ZV_BINARY_DIR "/zelvora";
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::setenv("ZELVORA_API_SECRET", kServiceSecret, 1);
      const char* argv[] = {bin.c_str(), "-config", config_.c_str(), nullptr};
      ::execv(bin.c_str(), const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(out);
  }

  // The exit status, or nullopt when the process did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  bool Running() {
    int st = 0;
    return pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == 0;
  }
  void Signal(int sig) { ::kill(pid_, sig); }

  std::string Log() const {
    std::ifstream in(log_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(Log());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Index of the first log line holding the text; -1 when none does.
  int Find(std::string_view text) const {
    auto lines = LogLines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  int Count(std::string_view text) const {
    auto lines = LogLines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  bool WaitForLog(std::string_view text, std::chrono::milliseconds limit = 10s) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Find(text) >= 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  Result<app::ClientResponse> Get(std::string target, int64_t ts = 0, std::string method = "GET",
                                  std::string body = "", http::Headers headers = {}) const {
    app::ClientRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = std::move(body);
    req.headers = std::move(headers);
    app::SignRequest(req, kServiceSecret, ts != 0 ? ts : UnixNow());
    app::SendOptions opts;
    opts.timeout = 5s;
    return app::Send(addr(), req, opts);
  }
  nlohmann::json GetJSON(const std::string& target, int want_status = 200) const {
    auto res = Get(target);
    EXPECT_TRUE(res.has_value()) << target << ": " << (res ? "" : res.error().text());
    if (!res) return nlohmann::json();
    EXPECT_EQ(res->status, want_status) << target << ": " << res->body;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  // Starts and waits until the first scan has finished.
  void StartAndWaitForScan() {
    Start();
    ASSERT_TRUE(WaitForLog("msg=\"HTTP dinleniyor\"")) << Log();
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto res = Get("/api/v1/health");
      if (res && res->status == 200) {
        auto h = nlohmann::json::parse(res->body, nullptr, false);
        if (h.is_object() && h["last_scan"].is_number()) return;
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the first scan did not finish\n" << Log();
  }

  // SIGTERM, then a clean exit.
  void Stop() {
    Signal(SIGTERM);
    auto st = Wait();
    ASSERT_TRUE(st.has_value()) << "zelvora did not stop\n" << Log();
    EXPECT_EQ(*st, 0) << Log();
  }

 private:
  const TempTree& dir_;
  int port_;
  std::string config_;
  std::string log_;
  pid_t pid_ = -1;
};

}  // namespace zelvora::testing
