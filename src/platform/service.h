// The system's service manager, as the service host and its control commands
// need it: the Windows service control manager, or systemd elsewhere.
//
// States, start types and control codes are the Windows service manager's
// numbers; the systemd side maps its unit states onto them, so the commands
// above this layer read and print one set of values.
//
// A ServiceManager and the Services it opens belong to one thread at a time;
// destroying them closes their handles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace zelvora::platform {

// Service states.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceContinuePending = 5;
inline constexpr uint32_t kServicePausePending = 6;
inline constexpr uint32_t kServicePaused = 7;

// Start types.
inline constexpr uint32_t kStartAutomatic = 2;
inline constexpr uint32_t kStartOnDemand = 3;
inline constexpr uint32_t kStartDisabled = 4;

// Control requests and the accepted-controls bits.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

// "hizmet yöneticisi yok": the machine has no service manager this program
// can use (no systemd running); its message is complete for a person.
extern const Error ErrNoServiceManager;
// The event-log source is registered already.
extern const Error ErrEventSourceExists;
// "hizmet hata koduyla durdu": RunService on a manager that learns a
// service's outcome only from its exit status (systemd).
extern const Error ErrServiceFailed;

struct ServiceStatus {
  uint32_t state = 0;
  uint32_t accepts = 0;  // kAccept* bits
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint_ms = 0;
  uint32_t pid = 0;  // 0 when no process runs
};

// How a service is started: the configuration the commands print.
struct ServiceStartConfig {
  uint32_t start_type = 0;
  bool delayed = false;      // automatic start delayed after boot
  std::string command_line;  // as the manager records it
};

// What install creates: a service in its own process under the local system
// account, started automatically with a delay, whose failures are ignored by
// the boot (error control "ignore").
struct ServiceSettings {
  std::string name;  // key name
  std::string display_name;
  std::string description;
  std::string exe;                // absolute path of the executable
  std::vector<std::string> args;  // its arguments, unescaped
};

// The restart actions after failures: one delay per failure in order (the last
// repeats) and the time without failure after which the count starts over.
struct RecoveryActions {
  std::vector<Duration> restart_delays;
  Duration reset_period{};
};

// An open service.
class Service {
 public:
  virtual ~Service() = default;
  virtual Result<ServiceStatus> Query() = 0;
  virtual Result<ServiceStartConfig> QueryConfig() = 0;
  virtual Error Start() = 0;  // with no arguments; fails when it runs already
  virtual Error Stop() = 0;   // sends the stop control; fails when it does not run
  virtual Error Delete() = 0;
  virtual Error SetRecoveryActions(const RecoveryActions& actions) = 0;
};

// A connection to the local machine's service manager, with full access.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<std::unique_ptr<Service>> Open(const std::string& name) = 0;
  // Creates the service with the settings; description and delayed start
  // included: when either cannot be set, the new service is deleted again
  // and the creation fails.
  virtual Result<std::unique_ptr<Service>> Create(const ServiceSettings& settings) = 0;
  // Registers name as an event-log source in the Application log; an existing
  // registration fails with ErrEventSourceExists.
  virtual Error AddEventSource(const std::string& name) = 0;
  virtual Error RemoveEventSource(const std::string& name) = 0;
};

// Connects with full access; fails without administrator rights, and with
// ErrNoServiceManager where there is no service manager to talk to.
Result<std::unique_ptr<ServiceManager>> ConnectServiceManager();

// True when the service manager started this process.
Result<bool> IsService();

// Whether a service's standard error reaches a log of the system (systemd
// hands it to the journal); where it does not (Windows), a service logs into
// files by default.
bool ServiceStderrIsLogged();

// One control request with the status last reported, which an interrogation
// asks to be reported again.
struct ServiceRequest {
  uint32_t control = 0;
  ServiceStatus current;
};

// What the dispatcher drives. Control is called on the dispatcher's thread and
// must return at once; Execute runs the service on its own thread, reports
// statuses through report and returns the Win32 exit code (0 for success).
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual void Control(const ServiceRequest& request) = 0;
  virtual uint32_t Execute(const std::function<void(const ServiceStatus&)>& report) = 0;
};

// Connects this process to the service manager as the service name, runs
// handler.Execute, and reports the stopped state with its exit code. Returns
// when the service has stopped. Where the manager learns the outcome only
// from the process's exit status, a non-zero exit code is returned as
// ErrServiceFailed so that the process can end with status 1.
Error RunService(const std::string& name, ServiceHandler& handler);

}  // namespace zelvora::platform
