// The five service-control commands: install, uninstall, start, stop and
// status, against the system's service manager. Results for a person go to
// out, warnings to err; a failure is returned for the entry to report.
//
// The commands take the manager and their surroundings as arguments, so that
// tests drive them with a fake manager and a fake clock. Each call belongs to
// the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "platform/service.h"
#include "winsvc/winsvc.h"

namespace zelvora::winsvc {

// What the commands use besides the manager.
struct ControlEnv {
  std::ostream& out;
  std::ostream& err;
  std::function<std::string()> exePath;  // "" when the executable's path cannot be found
  std::function<Clock::time_point()> now;
  std::function<void(Duration)> sleep;
};

// A ControlEnv on the running executable and the real clock.
ControlEnv SystemControlEnv(std::ostream& out, std::ostream& err);

// Applies withDefaults, connects to the service manager, runs the command
// named by word and disconnects. Unknown words fail with "bilinmeyen hizmet
// komutu: %q".
Error Control(const std::string& word, const Config& cfg, std::ostream& out, std::ostream& err);

// The command named by word on an open manager; cfg has its defaults already.
Error runCommand(const std::string& word, platform::ServiceManager& mgr, const Config& cfg, const ControlEnv& env);

Error install(platform::ServiceManager& mgr, const Config& cfg, const ControlEnv& env);
Error uninstall(platform::ServiceManager& mgr, const Config& cfg, const ControlEnv& env);
Error start(platform::ServiceManager& mgr, const Config& cfg, const ControlEnv& env);
Error stop(platform::ServiceManager& mgr, const Config& cfg, const ControlEnv& env);
Error printStatus(platform::ServiceManager& mgr, const Config& cfg, const ControlEnv& env);

// Polls the service every 300 ms until it is in state want; fails when limit
// passes first: "hizmet %s durumuna %s içinde geçmedi (şu an: %s)".
Error waitState(platform::Service& svc, uint32_t want, Duration limit, const ControlEnv& env);

}  // namespace zelvora::winsvc
