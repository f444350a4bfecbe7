// A stand-in for Windows' net.exe, for the commands the restart script uses:
// "net stop NAME" and "net start NAME". Like Windows' (and unlike Wine's,
// whose stop returns once the request is delivered) each waits until the
// service has reached the state asked for, up to a minute; it ends 0 when it
// did, 2 otherwise, and says which on standard output.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

bool waitFor(SC_HANDLE svc, DWORD state) {
  for (int i = 0; i < 600; ++i) {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(svc, &st)) return false;
    if (st.dwCurrentState == state) return true;
    Sleep(100);
  }
  return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const bool stop = _wcsicmp(argv[1], L"stop") == 0;
  if (!stop && _wcsicmp(argv[1], L"start") != 0) return 2;
  SC_HANDLE mgr = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (mgr == nullptr) return 2;
  SC_HANDLE svc = OpenServiceW(mgr, argv[2], SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
  bool ok = false;
  if (svc != nullptr) {
    if (stop) {
      SERVICE_STATUS st{};
      ok = (ControlService(svc, SERVICE_CONTROL_STOP, &st) || GetLastError() == ERROR_SERVICE_NOT_ACTIVE) &&
           waitFor(svc, SERVICE_STOPPED);
    } else {
      ok = StartServiceW(svc, 0, nullptr) && waitFor(svc, SERVICE_RUNNING);
    }
    CloseServiceHandle(svc);
  }
  CloseServiceHandle(mgr);
  char line[512];
  const int n = std::snprintf(line, sizeof line, "net %ls %ls: %s\r\n", argv[1], argv[2], ok ? "tamam" : "olmadı");
  DWORD written = 0;
  if (n > 0) WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(n), &written, nullptr);
  return ok ? 0 : 2;
}
