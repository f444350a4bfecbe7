// The Windows restart script and the delay rule, shared by every platform so
// that the script is built and tested everywhere.
#include "selfupdate/restart.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/strings.h"

namespace zelvora::selfupdate {

namespace {

// Also the floor of the systemd timer, because posix/restart.cpp passes its delay through
// restartDelaySeconds too.
constexpr int64_t kMinDelaySeconds = 3;

}  // namespace

// The cast drops the fraction before the floor applies: 4.9 s gives 4, while 1 s, zero or a
// negative delay gives 3.
int64_t restartDelaySeconds(Duration delay) {
  return std::max<int64_t>(kMinDelaySeconds, std::chrono::duration_cast<std::chrono::seconds>(delay).count());
}

// The script stops and starts the service, and the errorlevel of that start decides the rest. On
// success it jumps to "bitti"; on failure it needs the backup at OLD, moves EXE to FAILED and OLD
// to EXE, then starts once more. The result of "net stop" is not tested, so a service that had
// already stopped is still started.
std::string buildRestartScript(int64_t delay_seconds, std::string_view service, std::string_view exe,
                               std::string_view old_exe, std::string_view failed, std::string_view log) {
  // Only the lines with a value go through fmt::format, so the others may hold any character as it
  // is. The self-delete is the last command, since cmd.exe reads a batch file from disk while it
  // runs.
  const std::vector<std::string> lines = {
      "@echo off",
      "rem zelvora guncelleme sonrasi yeniden baslatma betigi.",
      "rem Bu dosya zelvora tarafindan URETILIR ve is bitince kendini siler.",
      "rem Elle calistirmaya gerek yoktur.",
      "setlocal",
      fmt::format("set \"SVC={}\"", service),
      fmt::format("set \"EXE={}\"", exe),
      fmt::format("set \"OLD={}\"", old_exe),
      fmt::format("set \"FAILED={}\"", failed),
      fmt::format("set \"LOG={}\"", log),
      "",
      "rem Calisan surecin duzgun kapanmasina zaman tani.",
      fmt::format("timeout /t {} /nobreak >nul 2>&1", delay_seconds),
      "",
      "echo [%date% %time%] guncelleme sonrasi yeniden baslatma>>\"%LOG%\"",
      "net stop \"%SVC%\" >>\"%LOG%\" 2>&1",
      "net start \"%SVC%\" >>\"%LOG%\" 2>&1",
      "if not errorlevel 1 goto bitti",
      "",
      "rem Yeni surum ayaga kalkmadi: yedegi geri koy.",
      "echo [%date% %time%] yeni surum baslamadi, geri aliniyor>>\"%LOG%\"",
      "if not exist \"%OLD%\" goto bitti",
      "if exist \"%FAILED%\" del /f /q \"%FAILED%\" >>\"%LOG%\" 2>&1",
      "move /y \"%EXE%\" \"%FAILED%\" >>\"%LOG%\" 2>&1",
      "move /y \"%OLD%\" \"%EXE%\" >>\"%LOG%\" 2>&1",
      "net start \"%SVC%\" >>\"%LOG%\" 2>&1",
      "",
      ":bitti",
      "endlocal",
      "del /f /q \"%~f0\" >nul 2>&1",
      "",
  };
  return Join(lines, "\r\n");
}

}  // namespace zelvora::selfupdate
