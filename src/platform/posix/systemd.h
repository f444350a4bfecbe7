// The systemd side of the service manager: the unit file that install writes,
// the drop-in with the restart settings, the reading of `systemctl show`, and
// the calls of systemctl.
//
// The text functions are pure; the calls start systemctl, found on the
// search path, within a time limit, and wait for it. All are safe from any
// thread.
//
// Mapping of the service settings: automatic delayed start is an enabled unit
// wanted by multi-user.target and ordered after network-online.target (systemd
// has no start delay of its own); the local system account is root (no User=);
// error control "ignore" needs nothing; the executable and its arguments go
// into ExecStart with systemd's quoting. The service tells systemd that it
// runs and that it stops through the notification socket (Type=notify).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "platform/service.h"

namespace zelvora::platform {

inline constexpr std::string_view kSystemdUnitDir = "/etc/systemd/system";

// The time limit of one systemctl call. Starts and stops are queued
// (--no-block), so each call is one answer of systemd's, which comes in well under a second; a systemd that does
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

}  // namespace zelvora::platform
