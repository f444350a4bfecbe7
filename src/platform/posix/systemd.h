// The systemd side of the service manager: the unit file that install writes,
// the drop-in with the restart settings, the reading of `systemctl show`,
// the calls of systemctl, and the restart of this process's own unit after
// an update through a transient timer (systemd-run) that outlives the
// process. The service manager (service.cpp) and the POSIX units of other
// subsystems (the update's restart) reach systemd only through here.
//
// The text functions are pure; the calls start systemctl or systemd-run,
// found on the search path, each within a time limit, and wait for it. All
// are safe from any thread.
//
// Mapping of the service settings: automatic delayed start is an enabled unit
// wanted by multi-user.target and ordered after network-online.target (systemd
// has no start delay of its own); the local system account is root (no User=);
// error control "ignore" needs nothing; the executable and its arguments go
// into ExecStart with systemd's quoting. The service tells systemd that it
// runs and that it stops through the notification socket (Type=notify).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "platform/service.h"

namespace zelvora::platform {

inline constexpr std::string_view kSystemdUnitDir = "/etc/systemd/system";

// The time limit of one systemctl or systemd-run call. Starts and stops are
// queued (--no-block) and a restart is left to a timer, so each call is one
// answer of systemd's, which comes in well under a second; a systemd that does
// not answer at all must not hold a command such as `zelvora status` for ever.
inline constexpr Duration kSystemctlLimit = std::chrono::seconds(30);

// "<name>.service"
std::string SystemdUnitName(std::string_view name);

// One ExecStart word: in double quotes, with \\, \", \n, \t and \xNN escapes,
// "%%" for a percent sign (a specifier otherwise) and "$$" for a dollar sign
// (a variable otherwise).
std::string SystemdExecWord(std::string_view word);

// The unit file for the settings.
std::string SystemdUnit(const ServiceSettings& settings);

// The drop-in with the restart settings. Before systemd 254 the first delay
// is the only one; from 254 on the delays grow from the first to the last in
// as many steps as there are further delays. The reset period has no systemd
// counterpart, and restarts never stop (no start limit).
std::string SystemdRecoveryDropIn(const RecoveryActions& actions, int systemd_version);

// The major version from `systemctl --version` ("systemd 252 (252.22-1)"); 0
// when it cannot be read.
int ParseSystemdVersion(std::string_view text);

// The Key=Value lines of `systemctl show`.
std::map<std::string, std::string> ParseSystemdShow(std::string_view text);

// A unit's state and process as the service manager's numbers: active and
// reloading are running, activating start pending, deactivating stop pending,
// anything else (inactive, failed) stopped.
ServiceStatus SystemdStatus(const std::map<std::string, std::string>& show);

// A unit's start: enabled is automatic (delayed when ordered after
// network-online.target), disabled on demand, masked disabled, anything else
// unknown (0); the command line is ExecStart's argv[].
ServiceStartConfig SystemdStartConfig(const std::map<std::string, std::string>& show);

// Runs systemctl with args (found on the search path; standard input empty)
// within limit and gives what it wrote to standard output. Failures:
//   - not found or not started: "systemctl başlatılamadı: <reason>";
//   - a non-zero exit, or a death by a signal: "systemctl <args[0]>: " and
//     what it wrote to standard error, trimmed, or when that is empty
//     "çıkış kodu <n>" (-1 for a signal);
//   - limit passed (it was killed): "systemctl <args[0]>: signal: killed: "
//     and ErrDeadlineExceeded.
Result<std::string> Systemctl(const std::vector<std::string>& args, Duration limit = kSystemctlLimit);

// The systemd service unit named by the process's cgroup list (the text of
// /proc/self/cgroup, version 1 or 2): the last path element ending in
// ".service". None for a process in a user's service manager, whose units
// this process cannot restart with the system manager.
std::optional<std::string> SystemdServiceFromCgroup(std::string_view cgroup);

// The unit this process runs as, when systemd started it as a service
// (IsService); read from /proc/self/cgroup. None otherwise.
std::optional<std::string> SystemdServiceOfThisProcess();

// The program and arguments that restart the unit after delay_seconds through
// a transient systemd timer, so that the restart survives this process.
std::vector<std::string> SystemdRestartCommand(std::string_view unit, int64_t delay_seconds);

// Runs SystemdRestartCommand (systemd-run, found on the search path) within
// limit and returns once systemd has the timer; its standard error goes to
// this process's own (the journal). Failures: the search's or the start's
// error as they are ("fork/exec <path>: <reason>"), "systemd-run: exit
// status <n>", "systemd-run: signal: <name>", and for a passed limit
// "systemd-run: signal: killed: " with ErrDeadlineExceeded.
Error RestartSystemdServiceLater(std::string_view unit, int64_t delay_seconds, Duration limit = kSystemctlLimit);

}  // namespace zelvora::platform
