// Restarting the service after an update, so that the new executable runs.
// On Windows a detached "cmd.exe" script stops and starts the service and,
// when the new executable does not start, puts the backup back. On Linux the
// restart goes through systemd when this process runs as a systemd service,
// by a timer unit that outlives the process (platform/posix/systemd.h).
// Anywhere else the restart is not automatic: ErrRestartUnsupported.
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

}  // namespace zelvora::selfupdate
