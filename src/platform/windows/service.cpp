// The Windows service control manager: the management calls of the control
// commands, the event-log source in the registry, service detection and the
// service dispatcher.
#include "platform/service.h"

// windows.h first: the headers below build on its types.
#include "platform/windows/win_util.h"

#include <tlhelp32.h>
#include <winsvc.h>

#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/cmdline.h"

namespace zelvora::platform {

const Error ErrNoServiceManager = Error::New("hizmet yöneticisi yok");
// The cause that AddEventSource wraps, so a caller can tell a source that is already there from a
// registry failure.
const Error ErrEventSourceExists = Error::New("olay günlüğü kaynağı zaten var");
const Error ErrServiceFailed = Error::New("hizmet hata koduyla durdu");

namespace {

constexpr wchar_t kEventLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Closes a service or manager handle when it goes.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  // The handle has a single owner; a copy would close it a second time.
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// Must be called straight after the failing call, since another system call in between may
// overwrite the thread's error code.
Error lastError(std::string_view op) { return WinError(op, GetLastError()); }

// One open service. It takes ownership of the handle given to it and closes it when destroyed.
class WinService : public Service {
 public:
  explicit WinService(SC_HANDLE h) : h_(h) {}

  Result<ServiceStatus> Query() override {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(h_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed)) {
      return Fail(lastError("QueryServiceStatusEx"));
    }
    ServiceStatus st;
    st.state = s.dwCurrentState;
    st.accepts = s.dwControlsAccepted;
    st.win32_exit_code = s.dwWin32ExitCode;
    st.service_exit_code = s.dwServiceSpecificExitCode;
    st.check_point = s.dwCheckPoint;
    st.wait_hint_ms = s.dwWaitHint;
    st.pid = s.dwProcessId;
    return st;
  }

  Result<ServiceStartConfig> QueryConfig() override {
    DWORD needed = 0;
    // The call without a buffer is expected to fail and only reports the size needed. That size
    // exceeds the structure itself, because the strings it points to are stored in the same
    // buffer.
    QueryServiceConfigW(h_.get(), nullptr, 0, &needed);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Fail(lastError("QueryServiceConfig"));
    std::vector<BYTE> buf(needed);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(h_.get(), cfg, needed, &needed)) return Fail(lastError("QueryServiceConfig"));
    ServiceStartConfig out;
    out.start_type = cfg->dwStartType;
    // The path points into buf, so it is converted to an owned string before buf goes away.
    if (cfg->lpBinaryPathName != nullptr) out.command_line = Narrow(cfg->lpBinaryPathName);
    SERVICE_DELAYED_AUTO_START_INFO delayed{};
    // A system without delayed start (Wine) starts nothing delayed.
    if (!QueryServiceConfig2W(h_.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, reinterpret_cast<BYTE*>(&delayed),
                              sizeof delayed, &needed) &&
        GetLastError() != ERROR_INVALID_LEVEL) {
      return Fail(lastError("QueryServiceConfig2"));
    }
    // The structure starts zeroed, so a system that rejects the query level yields false here.
    out.delayed = delayed.fDelayedAutostart != FALSE;
    return out;
  }

  // Success means that the start was accepted, not that the service is running; Query shows how
  // far it has come.
  Error Start() override {
    if (!StartServiceW(h_.get(), 0, nullptr)) return lastError("StartService");
    return Error();
  }

  // Only sends the stop request and drops the status that comes back. A caller that needs the
  // service stopped has to poll Query.
  Error Stop() override {
    SERVICE_STATUS s{};
    if (!ControlService(h_.get(), SERVICE_CONTROL_STOP, &s)) return lastError("ControlService");
    return Error();
  }

  // Marks the service for deletion. The manager removes it once it has stopped and the open
  // handles to it are closed, including the one held here.
  Error Delete() override {
    if (!DeleteService(h_.get())) return lastError("DeleteService");
    return Error();
  }

  // Each delay becomes one restart action, used in order for successive failures; the last one
  // repeats after that. The units differ: delays go in as milliseconds and the reset period as
  // seconds, so 5 s becomes 5000 and one day becomes 86400.
  Error SetRecoveryActions(const RecoveryActions& a) override {
    std::vector<SC_ACTION> actions;
    for (Duration d : a.restart_delays) {
      actions.push_back(
          SC_ACTION{SC_ACTION_RESTART, static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())});
    }
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::seconds>(a.reset_period).count());
    fa.cActions = static_cast<DWORD>(actions.size());
    fa.lpsaActions = actions.data();
    if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
      return lastError("ChangeServiceConfig2");
    }
    return Error();
  }

 private:
  ScHandle h_;
};

class WinManager : public ServiceManager {
 public:
  explicit WinManager(SC_HANDLE h) : h_(h) {}

  Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    // Full access, because the one handle later serves queries, start, stop, deletion and
    // configuration changes.
    SC_HANDLE s = OpenServiceW(h_.get(), Widen(name).c_str(), SERVICE_ALL_ACCESS);
    if (s == nullptr) return Fail(lastError("OpenService"));
    return std::unique_ptr<Service>(std::make_unique<WinService>(s));
  }

  Result<std::unique_ptr<Service>> Create(const ServiceSettings& st) override {
    const std::wstring name = Widen(st.name);
    const std::wstring display = Widen(st.display_name);
    // The manager stores a single command line, so the program and its arguments are joined into
    // one string first.
    const std::wstring command = Widen(WindowsCommandLine(st.exe, st.args));
    // No dependencies, no load-order group; no account means LocalSystem.
    SC_HANDLE s = CreateServiceW(h_.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, command.c_str(),
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
    if (s == nullptr) return Fail(lastError("CreateService"));
    // Wrapped before the settings below are made, so that the handle is closed on the failure path
    // too.
    auto svc = std::make_unique<WinService>(s);
    std::wstring description = Widen(st.description);
    SERVICE_DESCRIPTIONW desc{description.data()};
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    Error err;
    if (!ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &desc)) {
      err = lastError("ChangeServiceConfig2");
    } else if (!ChangeServiceConfig2W(s, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
      err = lastError("ChangeServiceConfig2");
    }
    // A service that could not be fully set up is taken back. The error was captured before
    // DeleteService, which could change the thread's last error, and the deletion can complete
    // once svc closes its handle on return.
    if (err) {
      DeleteService(s);
      return Fail(err);
    }
    return std::unique_ptr<Service>(std::move(svc));
  }

  Error AddEventSource(const std::string& name) override {
    const std::wstring path = std::wstring(kEventLogKey) + Widen(name);
    HKEY key = nullptr;
    DWORD disposition = 0;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, &disposition);
    // Registry functions return their error code instead of setting the thread's last error, so rc
    // is passed on and lastError is not used.
    if (rc != ERROR_SUCCESS) return WinError("RegCreateKeyEx", static_cast<DWORD>(rc));
    // The create call also opens a key that exists, and the disposition tells the two apart. An
    // existing source is left as it was.
    if (disposition == REG_OPENED_EXISTING_KEY) {
      RegCloseKey(key);
      return Error::WithCause(fmt::format("{} olay günlüğü kaynağı zaten var (already exists)", name),
                              ErrEventSourceExists);
    }
    const DWORD custom = 1, types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    const wchar_t file[] = L"%SystemRoot%\\System32\\EventCreate.exe";
    // The three values are written in a chain: the first failure skips the rest and stays in rc
    // for the check after the key is closed.
    rc = RegSetValueExW(key, L"CustomSource", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&custom), sizeof custom);
    if (rc == ERROR_SUCCESS) {
      // The size counts the terminating null, as registry strings require. The expandable type
      // lets the reader of the value resolve %SystemRoot%.
      rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file),
                          sizeof file);
    }
    if (rc == ERROR_SUCCESS) {
      rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
      RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());  // no half-made source stays behind
      return WinError("RegSetValueEx", static_cast<DWORD>(rc));
    }
    return Error();
  }

  Error RemoveEventSource(const std::string& name) override {
    const std::wstring path = std::wstring(kEventLogKey) + Widen(name);
    // Deletes the key together with its values, but fails if it has subkeys. A source that does
    // not exist is reported as an error.
    const LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    if (rc != ERROR_SUCCESS) return WinError("RegDeleteKey", static_cast<DWORD>(rc));
    return Error();
  }

 private:
  ScHandle h_;
};

// The dispatcher calls back into plain functions; one service per process,
// so its state lives here while RunService runs.
std::mutex g_mu;
// Borrowed from the caller of RunService, and set before the dispatcher starts because both
// callbacks use it without a null check.
ServiceHandler* g_handler = nullptr;
std::wstring g_name;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
ServiceStatus g_last;  // guarded by g_mu
// Carries a registration failure out of serviceMain, which has no return value, to RunService.
DWORD g_register_error = 0;

// Reports a status to the manager and remembers it for controlHandler. It needs g_status_handle,
// so it may run only after serviceMain has registered the handler.
void setStatus(const ServiceStatus& s) {
  SERVICE_STATUS ws{};
  ws.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  ws.dwCurrentState = s.state;
  ws.dwControlsAccepted = s.accepts;
  ws.dwWin32ExitCode = s.win32_exit_code;
  ws.dwServiceSpecificExitCode = s.service_exit_code;
  ws.dwCheckPoint = s.check_point;
  ws.dwWaitHint = s.wait_hint_ms;
  {
    std::lock_guard lk(g_mu);
    // Stored before the manager hears of it, so a control sent in response to the new state
    // already finds that state in g_last.
    g_last = s;
  }
  SetServiceStatus(g_status_handle, &ws);
}

// Runs on the dispatcher's thread while Execute runs on the service's own, which is why the last
// status is copied under the lock.
DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  ServiceRequest req;
  req.control = control;
  {
    std::lock_guard lk(g_mu);
    req.current = g_last;
  }
  // Called with the lock released: g_mu is not recursive, so a handler that reported a status from
  // here would otherwise deadlock in setStatus.
  g_handler->Control(req);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  // Registration comes first, since the handle it returns is what every status report needs.
  g_status_handle = RegisterServiceCtrlHandlerExW(g_name.c_str(), controlHandler, nullptr);
  if (g_status_handle == nullptr) {
    g_register_error = GetLastError();
    return;
  }
  ServiceStatus stopped;
  stopped.state = kServiceStopped;
  // Execute is the whole life of the service, and its return value becomes the exit code. The
  // stopped report has to come last, because the dispatcher may then return and the process may
  // end.
  stopped.win32_exit_code = g_handler->Execute(setStatus);
  setStatus(stopped);
}

// The entry of a process in the snapshot, by id.
bool findProcess(HANDLE snapshot, DWORD pid, PROCESSENTRY32W& out) {
  out = PROCESSENTRY32W{};
  // The snapshot calls fail unless the structure's size is filled in beforehand.
  out.dwSize = sizeof out;
  for (BOOL ok = Process32FirstW(snapshot, &out); ok; ok = Process32NextW(snapshot, &out)) {
    if (out.th32ProcessID == pid) return true;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  // Null names select the local machine and its active database. Full access normally takes
  // administrator rights; without them the call fails and the error is returned.
  SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (h == nullptr) return Fail(lastError("OpenSCManager"));
  return std::unique_ptr<ServiceManager>(std::make_unique<WinManager>(h));
}

// Whether the process pid runs the services.exe of the system folder.
bool isSystemServiceManager(DWORD pid) {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  // When the buffer is too small the result is the size required, so a value of MAX_PATH or more
  // means that no path was written.
  if (n == 0 || n >= MAX_PATH) return false;
  // The limited right is enough to read the image name, and it is granted for more processes than
  // full query access.
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (p == nullptr) return false;
  wchar_t image[MAX_PATH * 2];
  DWORD size = MAX_PATH * 2;
  const bool named = QueryFullProcessImageNameW(p, 0, image, &size);
  CloseHandle(p);
  // The name is compared only if it was read. With a system folder of C:\Windows\System32, the
  // image must be C:\Windows\System32\services.exe in any letter case.
  return named && _wcsicmp(image, (std::wstring(system, n) + L"\\services.exe").c_str()) == 0;
}

// Started by the service manager: the parent is services.exe, in this
// process's session, which is session 0 on Windows. Wine runs services in the
// session of everything else; there the parent must be the services.exe of
// the system folder.
Result<bool> IsService() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return Fail(lastError("ProcessIdToSessionId"));
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return Fail(lastError("CreateToolhelp32Snapshot"));
  PROCESSENTRY32W self{}, parent{};
  // Both lookups use the same snapshot. A parent that has already ended is not in it, and the
  // answer is then false, not an error.
  const bool found = findProcess(snapshot, GetCurrentProcessId(), self) &&
                     findProcess(snapshot, self.th32ParentProcessID, parent);
  CloseHandle(snapshot);
  if (!found) return false;
  if (_wcsicmp(parent.szExeFile, L"services.exe") != 0) return false;
  DWORD parent_session = 0;
  if (!ProcessIdToSessionId(parent.th32ProcessID, &parent_session) || parent_session != session) return false;
  // In session 0 the parent's file name is enough. In session 1, for example, its full path is
  // checked as well.
  return session == 0 || isSystemServiceManager(parent.th32ProcessID);
}

bool ServiceStderrIsLogged() { return false; }

// Blocks until the service has stopped, so handler must live that long. The globals are filled
// before the dispatcher starts, because serviceMain reads them on another thread.
Error RunService(const std::string& name, ServiceHandler& handler) {
  g_handler = &handler;
  g_name = Widen(name);
  g_register_error = 0;
  // The table points into g_name, which must not change while the dispatcher runs; the null pair
  // marks its end.
  SERVICE_TABLE_ENTRYW table[] = {{g_name.data(), serviceMain}, {nullptr, nullptr}};
  // Fails when the process was not started by the service manager, for example from a console.
  if (!StartServiceCtrlDispatcherW(table)) return lastError("StartServiceCtrlDispatcher");
  if (g_register_error != 0) return WinError("RegisterServiceCtrlHandlerEx", g_register_error);
  return Error();
}

}  // namespace zelvora::platform
