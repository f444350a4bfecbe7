// The text side of the Linux restart: finding this process's systemd service
// and the command that restarts it. Pure functions; the call is in
// posix/restart.cpp.
#include "selfupdate/restart.h"

#include <fmt/format.h>

namespace zelvora::selfupdate {

std::optional<std::string> systemdServiceFromCgroup(std::string_view cgroup) {
  std::optional<std::string> unit;
  for (size_t start = 0; start < cgroup.size();) {
    size_t end = cgroup.find('\n', start);
    if (end == std::string_view::npos) end = cgroup.size();
    const std::string_view line = cgroup.substr(start, end - start);
    start = end + 1;
    // "hierarchy:controllers:path"; systemd's tree is the unified one
    // ("0::/...") or, on version 1, the one named "name=systemd".
    const size_t c1 = line.find(':');
    const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const bool unified = line.substr(0, c1) == "0" && controllers.empty();
    if (!unified && controllers != "name=systemd") continue;
    std::optional<std::string> found;
    std::string_view path = line.substr(c2 + 1);
    while (!path.empty()) {
      const size_t slash = path.find('/');
      const std::string_view element = path.substr(0, slash);
      if (element.starts_with("user@")) return std::nullopt;
      if (element.size() > 8 && element.ends_with(".service")) found = std::string(element);
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    if (found) unit = found;
  }
  return unit;
}

std::vector<std::string> systemdRestartCommand(std::string_view unit, int64_t delay_seconds) {
  return {"systemd-run",
          "--quiet",
          "--collect",
          fmt::format("--on-active={}s", delay_seconds),
          "--timer-property=AccuracySec=1s",
          fmt::format("--description=zelvora güncelleme sonrası yeniden başlatma ({})", unit),
          "systemctl",
          "restart",
          std::string(unit)};
}

}  // namespace zelvora::selfupdate
