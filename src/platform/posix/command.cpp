#include "platform/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/posix/priority.h"

extern char** environ;

namespace zelvora::platform {

const Error ErrOutputTooLarge = Error::New("çıktı sınırı aşıldı");

namespace {

// The inherited files take the numbers after the three standard ones.
constexpr int kFirstInherited = 3;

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

// Starts the program with standard input on the null device and standard
// output and error on out_fd and err_fd (-1: the null device), and the
// command's inherited files from kFirstInherited on. The child gets its own
// process group, the default handling of the usual signals, an empty signal
// mask and the command's memory limit, and is killed by the kernel when the
// thread that started it ends: a service that is killed takes its tools with
// it. Between fork and exec the child makes only async-signal-safe calls.
Result<pid_t> startChild(const Command& cmd, int out_fd, int err_fd) {
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> own_env;
  if (cmd.env) {
    own_env.reserve(cmd.env->size() + 1);
    for (const auto& e : *cmd.env) own_env.push_back(const_cast<char*>(e.c_str()));
    own_env.push_back(nullptr);
  }
  char** const envp = cmd.env ? own_env.data() : environ;
  const int n_inherit = static_cast<int>(cmd.inherit.size());
  const int first_free = kFirstInherited + n_inherit;
  std::vector<int> moved(cmd.inherit.size(), -1);  // written by the child only
  rlimit mem{};
  mem.rlim_cur = mem.rlim_max = static_cast<rlim_t>(cmd.memory_limit);

  Fds local;  // [0] the null device, [1] [2] the exec report pipe
  local.fd[0] = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (local.fd[0] < 0) return Fail(SysError("open", "/dev/null", errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(SysError("pipe", "", errno));
  local.fd[1] = report[0];
  local.fd[2] = report[1];
  const int devnull = local.fd[0];
  const int in = devnull, out = out_fd >= 0 ? out_fd : devnull, err = err_fd >= 0 ? err_fd : devnull;
  const pid_t parent = ::getpid();
  const int background_nice = cmd.background ? posix::backgroundNice() : 0;

  // No handler of the service may run in the child before exec.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rep = report[1];
    auto failChild = [&rep] {
      const int e = errno;
      [[maybe_unused]] ssize_t w = ::write(rep, &e, sizeof e);
      ::_exit(127);
    };
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the service died meanwhile
    // The report pipe and the inherited files first move above the numbers
    // the inherited files take, so that placing one never closes another.
    if (n_inherit > 0) {
      rep = ::fcntl(report[1], F_DUPFD_CLOEXEC, first_free);
      if (rep < 0) {
        rep = report[1];
        failChild();
      }
      for (int i = 0; i < n_inherit; ++i) {
        moved[static_cast<size_t>(i)] = ::fcntl(cmd.inherit[static_cast<size_t>(i)], F_DUPFD_CLOEXEC, first_free);
        if (moved[static_cast<size_t>(i)] < 0) failChild();
      }
    }
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) failChild();
    for (int i = 0; i < n_inherit; ++i) {
      if (::dup2(moved[static_cast<size_t>(i)], kFirstInherited + i) < 0) failChild();
    }
    // Whatever the service opened without close-on-exec stays out of the tool.
    if (::syscall(SYS_close_range, static_cast<unsigned>(first_free), ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = first_free; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (cmd.memory_limit > 0 && ::setrlimit(RLIMIT_AS, &mem) != 0) failChild();
    if (cmd.background) posix::lowerPriority(0, background_nice);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(cmd.path.c_str(), argv.data(), envp);
    failChild();
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return Fail(SysError("fork/exec", cmd.path, fork_errno));
  // Set from both sides, so the group exists whichever runs first.
  ::setpgid(pid, pid);
  Fds::closeOne(local.fd[2]);
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(local.fd[1], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof child_errno) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(SysError("fork/exec", cmd.path, child_errno));
  }
  return pid;
}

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

std::string InheritedPath(size_t i) { return fmt::format("/proc/self/fd/{}", kFirstInherited + i); }

Result<CommandExit> RunCommandExit(const Context& ctx, const Command& cmd) {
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

  // Standard error passed on is this process's own, while it has one.
  int err_fd = fds.fd[kErrWrite];
  if (!cmd.stderr_sink && cmd.pass_stderr && ::fcntl(STDERR_FILENO, F_GETFD) >= 0) err_fd = STDERR_FILENO;

  auto killer = std::make_shared<Killer>();
  auto started = startChild(cmd, fds.fd[kOutWrite], err_fd);
  if (!started) return Fail(started.error());
  const pid_t pid = *started;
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
  bool too_large = false;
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
        if (cmd.max_stdout > 0 && out.size() + static_cast<size_t>(got) > cmd.max_stdout) {
          // Nothing more is read from it: the program is stopped.
          too_large = true;
          killer->kill();
          Fds::closeOne(fds.fd[kOutRead]);
          continue;
        }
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
  if (too_large) {
    return Fail(
        Error::WithCause(fmt::format("{}: en fazla {} bayt", ErrOutputTooLarge.text(), cmd.max_stdout), ErrOutputTooLarge));
  }
  CommandExit ended;
  if (WIFSIGNALED(status)) {
    ended.code = -1;
    ended.signal = signalName(WTERMSIG(status));
  } else {
    ended.code = WEXITSTATUS(status);
  }
  ended.out = std::move(out);
  return ended;
}

}  // namespace zelvora::platform
