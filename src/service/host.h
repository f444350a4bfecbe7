// The service host: the service's identity and its defaults, and Run, which
// hosts the service run under the system's service manager. The control
// commands are in control.h, the host's request handling in handler.h, the
// file log in logfile.h.
//
// Everything here is a plain function of its arguments, safe from any thread,
// except Run, which a process calls once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zelvora::service {

// Identifies and describes the service (not the configuration file's record).
struct Config {
  std::string Name;         // the service's key name
  std::string DisplayName;
  std::string Description;
  std::vector<std::string> Args;  // arguments of the installed command line
};

// Fills the fields that are blank after trimming white space with the
// defaults ("Zelvora", "Zelvora Servisi" and the description); Args stays as
// it is.
Config withDefaults(Config c);

// The service run, given the context that a stop or shutdown request ends.
using RunFunc = std::function<Error(const Context& ctx)>;

// True when the service manager started this process.
Result<bool> IsService();

// 1 for an error, 0 for none: the Win32 exit code the service stops with.
uint32_t exitCode(const Error& err);

// Hosts run as the service cfg.Name (after withDefaults); returns when the
// service has stopped. A failing dispatcher gives "hizmet çalıştırılamadı
// (%s): %w". Where the service manager learns the outcome only from the
// process's exit status (systemd), a run that stopped with exit code 1 is
// returned as platform::ErrServiceFailed.
Error Run(const Config& cfg, RunFunc run);

}  // namespace zelvora::service
