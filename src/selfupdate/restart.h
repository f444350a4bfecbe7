// Restarting the service after an update, so that the new executable runs.
// On Windows a detached "cmd.exe" script stops and starts the service and,
// when the new executable does not start, puts the backup back. On Linux the
// restart goes through systemd when this process runs as a systemd service,
// by a timer unit that outlives the process. Anywhere else the restart is not
// automatic: ErrRestartUnsupported.
//
// Restart may be called from any thread; it starts the restart and returns
// without waiting for it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace zelvora::selfupdate {

struct RestartRequest {
  std::string ExePath;      // the executable's path
  std::string ServiceName;  // the Windows service to restart
  Duration Delay{};         // wait before the service is stopped; at least 3 s is used
};

using RestartFunc = std::function<Error(const RestartRequest&)>;

// The default RestartFunc of this platform.
Error Restart(const RestartRequest& req);

// The Windows restart script: 31 lines joined by CR LF (so it ends with one),
// ASCII apart from the names filled in, which are used unescaped.
std::string buildRestartScript(int64_t delay_seconds, std::string_view service, std::string_view exe,
                               std::string_view old_exe, std::string_view failed, std::string_view log);

// The whole seconds a restart waits: the request's delay, raised to 3 s.
int64_t restartDelaySeconds(Duration delay);

// The systemd service unit named by the process's cgroup list (the text of
// /proc/self/cgroup, version 1 or 2): the last path element ending in
// ".service". None for a process in a user's service manager, whose units
// this process cannot restart with the system manager.
std::optional<std::string> systemdServiceFromCgroup(std::string_view cgroup);

// The program and arguments that restart the unit after delay_seconds through
// a transient systemd timer, so that the restart survives this process.
std::vector<std::string> systemdRestartCommand(std::string_view unit, int64_t delay_seconds);

}  // namespace zelvora::selfupdate
