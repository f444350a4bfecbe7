// The program the Windows runner and swap tests start. Its first
// argument says what it does:
//   args              writes its arguments (as the system split them), one a line, to stdout
//   out N             writes N bytes to stdout
//   err TEXT          writes TEXT to stderr
//   exit N            ends with status N (0 to 2^32 - 1)
//   env NAME          writes the value of the environment variable NAME, "(yok)" when it has none
//   sleep             waits for ever
//   family            starts itself with "sleep", writes "ready <own pid> <child pid>\n"
//                     to stderr and waits for ever
//   runner            runs "family" through the process runner, passing its stderr on
//   passer TEXT       runs "err TEXT" through the process runner with its stderr passed on
//                     (pass_stderr), so that TEXT reaches this program's own stderr
//   alloc N           commits and touches N bytes, ends 0; 2 when the memory is refused
//   class             writes its priority class (GetPriorityClass) in hexadecimal
//   read PATH         writes the content of the file PATH to stdout, then tries to rename
//                     the file and its folder and writes "file moved"/"file held" and
//                     "folder moved"/"folder held" on lines of their own
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "platform/command.h"
#include "platform/process.h"
#include "platform/windows/win_util.h"

#include <shellapi.h>

namespace {

void writeTo(HANDLE h, std::string_view s) {
  DWORD n = 0;
  while (!s.empty() && WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr)) s.remove_prefix(n);
}

[[noreturn]] void waitForever() {
  Sleep(INFINITE);
  std::exit(0);
}

}  // namespace

int main() {
  using namespace zelvora;
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(platform::Narrow(wargv[i]));
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  if (args.empty()) return 64;
  const std::string& mode = args[0];
  const std::string arg = args.size() > 1 ? args[1] : "";
  if (mode == "args") {
    for (size_t i = 1; i < args.size(); ++i) writeTo(out, args[i] + "\n");
    return 0;
  }
  if (mode == "out") {
    writeTo(out, std::string(std::strtoull(arg.c_str(), nullptr, 10), 'x'));
    return 0;
  }
  if (mode == "err") {
    writeTo(err, arg);
    return 0;
  }
  if (mode == "exit") ExitProcess(static_cast<UINT>(std::strtoul(arg.c_str(), nullptr, 10)));
  if (mode == "env") {
    const std::wstring name = platform::Widen(arg);
    const DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (n == 0) {
      writeTo(out, "(yok)");
      return 0;
    }
    std::wstring value(n, L'\0');
    value.resize(GetEnvironmentVariableW(name.c_str(), value.data(), n));
    writeTo(out, platform::Narrow(value));
    return 0;
  }
  if (mode == "sleep") waitForever();
  if (mode == "family") {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"child sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 4;
    writeTo(err, fmt::format("ready {} {}\n", GetCurrentProcessId(), pi.dwProcessId));
    waitForever();
  }
  if (mode == "runner") {
    platform::Command c;
    c.path = platform::ExePath();
    c.args = {"family"};
    c.stderr_sink = [&](std::string_view chunk) { writeTo(err, chunk); };
    return platform::RunCommand(Context::Background(), c) ? 0 : 5;
  }
  if (mode == "passer") {
    platform::Command c;
    c.path = platform::ExePath();
    c.args = {"err", arg};
    c.pass_stderr = true;
    return platform::RunCommand(Context::Background(), c) ? 0 : 5;
  }
  if (mode == "class") {
    writeTo(out, fmt::format("{:x}", GetPriorityClass(GetCurrentProcess())));
    return 0;
  }
  if (mode == "read") {
    // Opened as the C runtime opens a file for a tool: sharing reading and writing.
    HANDLE f = CreateFileW(platform::Widen(arg).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 3;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) writeTo(out, std::string_view(buf, n));
    CloseHandle(f);
    const std::wstring path = platform::Widen(arg);
    const std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
    writeTo(out, MoveFileExW(path.c_str(), (path + L".moved").c_str(), 0) ? "\nfile moved\n" : "\nfile held\n");
    writeTo(out, MoveFileExW(folder.c_str(), (folder + L".moved").c_str(), 0) ? "folder moved\n" : "folder held\n");
    return 0;
  }
  if (mode == "alloc") {
    const size_t n = std::strtoull(arg.c_str(), nullptr, 10);
    auto* p = static_cast<char*>(VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (p == nullptr) return 2;
    for (size_t i = 0; i < n; i += 4096) p[i] = 1;
    return 0;
  }
  return 64;
}
