#include "platform/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/file.h"

extern char** environ;

namespace zelvora::platform {

namespace {

// Closes the descriptors it holds when it goes out of scope.
struct Fds {
  int fd[4] = {-1, -1, -1, -1};
  ~Fds() {
    for (int& f : fd) closeOne(f);
  }
  static void closeOne(int& f) {
    if (f >= 0) ::close(f);
    f = -1;
  }
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::string signalName(int sig) {
  const char* s = strsignal(sig);
  std::string name = s ? s : fmt::format("signal {}", sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// Kills the child's process group when the context ends, but only while the
// child has not been reaped: until then its pid (and so its group id) cannot
// belong to anyone else.
struct Killer {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  bool killed = false;

  void kill() {
    std::lock_guard lk(mu);
    if (reaped || pid <= 0) return;
    ::kill(-pid, SIGKILL);
    killed = true;
  }
};

}  // namespace

Result<std::string> RunCommand(const Context& ctx, const Command& cmd) {
  if (Error err = ctx.Err()) return Fail(err);

  enum { kOutRead, kOutWrite, kErrRead, kErrWrite };
  Fds fds;
  auto makePipe = [&](int r, int w) -> Error {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return SysError("pipe", "", errno);
    fds.fd[r] = p[0];
    fds.fd[w] = p[1];
    return Error();
  };
  if (cmd.collect_stdout) {
    if (Error err = makePipe(kOutRead, kOutWrite)) return Fail(err);
  }
  if (cmd.stderr_sink) {
    if (Error err = makePipe(kErrRead, kErrWrite)) return Fail(err);
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (cmd.collect_stdout) {
    posix_spawn_file_actions_adddup2(&setup.actions, fds.fd[kOutWrite], 1);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (cmd.stderr_sink) {
    posix_spawn_file_actions_adddup2(&setup.actions, fds.fd[kErrWrite], 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors the service opened without close-on-exec stay out of the tool.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  auto killer = std::make_shared<Killer>();
  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, cmd.path.c_str(), &setup.actions, &setup.attr, argv.data(), environ); rc != 0) {
    return Fail(SysError("fork/exec", cmd.path, rc));
  }
  {
    std::lock_guard lk(killer->mu);
    killer->pid = pid;
  }
  Fds::closeOne(fds.fd[kOutWrite]);
  Fds::closeOne(fds.fd[kErrWrite]);
  Registration reg = ctx.OnDone([killer] { killer->kill(); });

  // Both pipes are read until the child (and whatever holds their write ends)
  // has closed them.
  std::string out;
  char buf[65536];
  Error read_err;
  for (;;) {
    pollfd p[2];
    nfds_t n = 0;
    if (fds.fd[kOutRead] >= 0) p[n++] = {fds.fd[kOutRead], POLLIN, 0};
    if (fds.fd[kErrRead] >= 0) p[n++] = {fds.fd[kErrRead], POLLIN, 0};
    if (n == 0) break;
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      read_err = SysError("poll", "", errno);
      killer->kill();
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      const bool is_out = p[i].fd == fds.fd[kOutRead];
      if (got <= 0) {
        Fds::closeOne(fds.fd[is_out ? kOutRead : kErrRead]);
        continue;
      }
      if (is_out) {
        out.append(buf, static_cast<size_t>(got));
      } else {
        cmd.stderr_sink(std::string_view(buf, static_cast<size_t>(got)));
      }
    }
  }
  // Wait for the exit without reaping, so the kill above can never reach a
  // reused pid; then stop the kill and reap.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  reg.Stop();
  bool killed;
  {
    std::lock_guard lk(killer->mu);
    killer->reaped = true;
    killed = killer->killed;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (killed && ctx.Err()) return Fail(Error::Wrap("signal: killed", ctx.Err()));
  if (read_err) return Fail(read_err);
  if (WIFSIGNALED(status)) return Fail(Error::New("signal: " + signalName(WTERMSIG(status))));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Fail(Error::New(fmt::format("exit status {}", WEXITSTATUS(status))));
  }
  return out;
}

}  // namespace zelvora::platform
