// The restart on Windows: a batch script beside the executable, run by a
// detached "cmd.exe" that outlives the service it stops and starts again.
#include "selfupdate/restart.h"

#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/path.h"
#include "platform/syserror.h"
#include "selfupdate/errors.h"
#include "selfupdate/swap.h"

namespace zelvora::selfupdate {

namespace {

// DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP: no console of the service's,
// and no console signal of the service's reaches the script.
constexpr DWORD kDetachedFlags = 0x00000208;

std::wstring wide(std::string_view s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

Error lastError(std::string_view op) {
  const DWORD code = GetLastError();
  return Error::New(fmt::format("{}: Windows hata kodu {}", op, code));
}

}  // namespace

Error Restart(const RestartRequest& req) {
  if (TrimSpace(req.ExePath).empty()) return kindError(ErrRestartUnsupported, "ikili yolu bilinmiyor");
  if (TrimSpace(req.ServiceName).empty()) return kindError(ErrRestartUnsupported, "hizmet adı bilinmiyor");

  const Paths p = PathsFor(req.ExePath);
  const std::string dir = platform::DirName(p.Exe);
  const std::string script = platform::JoinPath(dir, "zelvora-restart.bat");
  const std::string log = platform::JoinPath(dir, "zelvora-restart.log");
  const std::string text =
      buildRestartScript(restartDelaySeconds(req.Delay), req.ServiceName, p.Exe, p.Old, p.Failed, log);
  {
    std::ofstream out(std::filesystem::path(wide(script)), std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      const Error err = platform::SysError("write", script, errno);
      return Error::WithCause(fmt::format("yeniden başlatma betiği yazılamadı ({}): {}", script, err.text()), err);
    }
  }

  std::wstring command = L"cmd.exe /c \"" + wide(script) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  const std::wstring wdir = wide(dir);
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, kDetachedFlags, nullptr, wdir.c_str(), &si,
                      &pi)) {
    const Error err = lastError("CreateProcess cmd.exe");
    return Error::WithCause("yeniden başlatma süreci başlatılamadı: " + err.text(), err);
  }
  // The script runs on by itself; the handles are only let go.
  CloseHandle(pi.hThread);
  if (!CloseHandle(pi.hProcess)) {
    const Error err = lastError("CloseHandle");
    return Error::WithCause("yeniden başlatma süreci bırakılamadı: " + err.text(), err);
  }
  return Error();
}

}  // namespace zelvora::selfupdate
