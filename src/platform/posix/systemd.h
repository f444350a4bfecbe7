// The systemd side of the service manager: the unit file that install writes,
// the drop-in with the restart settings, and the reading of `systemctl show`.
// Pure text functions, safe from any thread; the calls of systemctl are in
// service.cpp.
//
// Mapping of the service settings: automatic delayed start is an enabled unit
// wanted by multi-user.target and ordered after network-online.target (systemd
// has no start delay of its own); the local system account is root (no User=);
// error control "ignore" needs nothing; the executable and its arguments go
// into ExecStart with systemd's quoting. The service tells systemd that it
// runs and that it stops through the notification socket (Type=notify).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/service.h"

namespace zelvora::platform {

inline constexpr std::string_view kSystemdUnitDir = "/etc/systemd/system";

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

}  // namespace zelvora::platform
