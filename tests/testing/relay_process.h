// The Go test relay (tests/tunnel/relay, built by the test build) as a child
// process: its WebSocket and front addresses, and the event lines it prints
// (upgrade and handshake checks, sessions up and down), readable while it
// runs. Killing it is the relay vanishing; starting one on the same address
// is the relay coming back.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelvora::testing {

class RelayProcess {
 public:
  struct Options {
    std::string mode = "ok";
    std::string token;
    std::string listen = "127.0.0.1:0";
    int window = 0;  // the relay's stream window; 0: its default
    // With both: wss:// with this certificate.
    std::string cert = {};
    std::string key = {};
  };

  explicit RelayProcess(Options o) : opts_(std::move(o)) { Start(); }
  ~RelayProcess() { Kill(); }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // Whether it started and said where it listens.
  bool ok() const { return !ws_addr_.empty(); }
  const std::string& ws_addr() const { return ws_addr_; }
  const std::string& front_addr() const { return front_addr_; }
  std::string URL(std::string_view rest = "/agent") const {
    return (opts_.cert.empty() ? "ws://" : "wss://") + ws_addr_ + std::string(rest);
  }
  pid_t pid() const { return pid_; }

  // True once a line beginning with prefix has been printed (count times).
  bool WaitFor(std::string_view prefix, std::chrono::milliseconds limit = std::chrono::seconds(10), int count = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return CountLocked(prefix) >= count; });
  }
  int Count(std::string_view prefix) {
    std::lock_guard lk(mu_);
    return CountLocked(prefix);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  // The relay vanishes: killed, its connections reset by the system.
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  void Start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::string bin = ZV_BINARY_DIR "/zv-test-relay";
    std::vector<std::string> args = {bin, "-mode", opts_.mode, "-token", opts_.token, "-listen", opts_.listen};
    if (!opts_.cert.empty()) {
      args.insert(args.end(), {"-cert", opts_.cert, "-key", opts_.key});
    }
    if (opts_.window > 0) {
      args.push_back("-window");
      args.push_back(std::to_string(opts_.window));
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string pending;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          std::lock_guard lk(mu_);
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      ::close(fd);
    });
    if (!WaitFor("listening ", std::chrono::seconds(20))) return;
    std::string line;
    for (auto& l : Lines()) {
      if (l.rfind("listening ", 0) == 0) line = l;
    }
    auto ws = line.find("ws=");
    auto front = line.find(" front=");
    ws_addr_ = line.substr(ws + 3, front - ws - 3);
    front_addr_ = line.substr(front + 7);
  }

  int CountLocked(std::string_view prefix) const {
    int n = 0;
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  Options opts_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string ws_addr_;
  std::string front_addr_;
};

}  // namespace zelvora::testing
