/*
 * Fixes the text of the Windows restart script, the rounding of the delay before it acts, and the
 * errors given where a restart cannot be automatic. The script and the delay are checked through
 * their return values alone, and Restart is called only with requests that it must refuse, so
 * these tests restart no service.
 */
#include "selfupdate/restart.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "selfupdate/errors.h"

namespace zelvora::selfupdate {
namespace {

using namespace std::chrono_literals;

TEST(RestartScript, IsByteExactWithCarriageReturns) {
  // A successful start jumps to the end. Otherwise the backup is put back, but only if it exists,
  // so the installed file is never moved away without a replacement. Deleting the script comes
  // last because cmd reads a batch file while running it. The paths contain a blank, hence the
  // quotes.
  const std::string want =
      "@echo off\r\n"
      "rem zelvora guncelleme sonrasi yeniden baslatma betigi.\r\n"
      "rem Bu dosya zelvora tarafindan URETILIR ve is bitince kendini siler.\r\n"
      "rem Elle calistirmaya gerek yoktur.\r\n"
      "setlocal\r\n"
      "set \"SVC=Zelvora\"\r\n"
      "set \"EXE=C:\\Program Files\\Zelvora\\zelvora.exe\"\r\n"
      "set \"OLD=C:\\Program Files\\Zelvora\\zelvora.old.exe\"\r\n"
      "set \"FAILED=C:\\Program Files\\Zelvora\\zelvora.failed.exe\"\r\n"
      "set \"LOG=C:\\Program Files\\Zelvora\\zelvora-restart.log\"\r\n"
      "\r\n"
      "rem Calisan surecin duzgun kapanmasina zaman tani.\r\n"
      "timeout /t 5 /nobreak >nul 2>&1\r\n"
      "\r\n"
      "echo [%date% %time%] guncelleme sonrasi yeniden baslatma>>\"%LOG%\"\r\n"
      "net stop \"%SVC%\" >>\"%LOG%\" 2>&1\r\n"
      "net start \"%SVC%\" >>\"%LOG%\" 2>&1\r\n"
      "if not errorlevel 1 goto bitti\r\n"
      "\r\n"
      "rem Yeni surum ayaga kalkmadi: yedegi geri koy.\r\n"
      "echo [%date% %time%] yeni surum baslamadi, geri aliniyor>>\"%LOG%\"\r\n"
      "if not exist \"%OLD%\" goto bitti\r\n"
      "if exist \"%FAILED%\" del /f /q \"%FAILED%\" >>\"%LOG%\" 2>&1\r\n"
      "move /y \"%EXE%\" \"%FAILED%\" >>\"%LOG%\" 2>&1\r\n"
      "move /y \"%OLD%\" \"%EXE%\" >>\"%LOG%\" 2>&1\r\n"
      "net start \"%SVC%\" >>\"%LOG%\" 2>&1\r\n"
      "\r\n"
      ":bitti\r\n"
      "endlocal\r\n"
      "del /f /q \"%~f0\" >nul 2>&1\r\n";
  const std::string dir = "C:\\Program Files\\Zelvora\\";
  EXPECT_EQ(buildRestartScript(5, "Zelvora", dir + "zelvora.exe", dir + "zelvora.old.exe", dir + "zelvora.failed.exe",
                               dir + "zelvora-restart.log"),
            want);
}

TEST(RestartScript, WaitsAtLeastThreeWholeSeconds) {
  EXPECT_EQ(restartDelaySeconds(0s), 3);
  EXPECT_EQ(restartDelaySeconds(1s), 3);
  // Fractions are cut off, not rounded: 5900 ms gives 5. Anything below the minimum is raised to
  // 3.
  EXPECT_EQ(restartDelaySeconds(5900ms), 5);
  EXPECT_EQ(restartDelaySeconds(30s), 30);
}

TEST(SystemdRestart, OutsideAServiceTheRestartIsNotAutomatic) {
  // A test runs below a shell or a test runner, never as the service's main process.
  Error err = Restart({"/opt/zelvora/zelvora", "Zelvora", 5s});
  EXPECT_TRUE(Is(err, ErrRestartUnsupported));
  EXPECT_EQ(err.text(), "hizmet kendiliğinden yeniden başlatılamıyor: süreç bir systemd hizmeti olarak çalışmıyor");
  // The process is still no service here, yet the message is about the path, so a blank path is
  // detected first.
  err = Restart({" ", "Zelvora", 5s});
  EXPECT_TRUE(Is(err, ErrRestartUnsupported));
  EXPECT_EQ(err.text(), "hizmet kendiliğinden yeniden başlatılamıyor: ikili yolu bilinmiyor");
}

}  // namespace
}  // namespace zelvora::selfupdate
