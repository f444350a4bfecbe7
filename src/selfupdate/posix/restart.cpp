// The restart on Linux: through systemd when this process is the main process
// of a systemd service, otherwise not automatic.
#include "selfupdate/restart.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/service.h"
#include "platform/syserror.h"
#include "selfupdate/errors.h"

extern char** environ;

namespace zelvora::selfupdate {

namespace {

// Starts the program with args and no shell, its standard input and output on
// the null device, and waits for it.
Error runAndWait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return platform::SysError("fork/exec", args[0], rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return platform::SysError("wait", args[0], errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  if (WIFEXITED(status)) return Error::New(fmt::format("{}: exit status {}", args[0], WEXITSTATUS(status)));
  return Error::New(fmt::format("{}: signal {}", args[0], WTERMSIG(status)));
}

// The unit this process runs as, when systemd started it as a service (the
// service manager's own test); its name is in the process's cgroup.
std::optional<std::string> systemdService() {
  auto service = platform::IsService();
  if (!service || !*service) return std::nullopt;
  auto cgroup = platform::ReadFile("/proc/self/cgroup");
  if (!cgroup) return std::nullopt;
  return systemdServiceFromCgroup(*cgroup);
}

}  // namespace

Error Restart(const RestartRequest& req) {
  if (TrimSpace(req.ExePath).empty()) return kindError(ErrRestartUnsupported, "ikili yolu bilinmiyor");
  const std::optional<std::string> unit = systemdService();
  if (!unit) return kindError(ErrRestartUnsupported, "süreç bir systemd hizmeti olarak çalışmıyor");
  if (Error err = runAndWait(systemdRestartCommand(*unit, restartDelaySeconds(req.Delay)))) {
    return Error::WithCause("yeniden başlatma süreci başlatılamadı: " + err.text(), err);
  }
  return Error();
}

}  // namespace zelvora::selfupdate
