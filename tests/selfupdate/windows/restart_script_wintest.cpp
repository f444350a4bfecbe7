// The restart script as Windows' own command interpreter runs it: for a
// service that does not start, it puts the backup back in the executable's
// place, keeps the rejected executable aside, writes its log and removes
// itself.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "platform/command.h"
#include "platform/fs.h"
#include "platform/windows/win_temp.h"
#include "platform/windows/win_util.h"
#include "selfupdate/restart.h"

namespace zelvora::selfupdate {
namespace {

using testing::WinTemp;

std::string Slurp(const std::string& path) {
  std::ifstream in(std::filesystem::path(platform::LongPath(path)), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(platform::LongPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(RestartScriptWin, AServiceThatDoesNotStartGetsTheBackupBack) {
  WinTemp tmp;
  const std::string exe = tmp.File("zelvora.exe", "yeni");
  const std::string old_exe = tmp.File("zelvora.old.exe", "eski");
  const std::string failed = tmp.File("zelvora.failed.exe", "daha eski");
  const std::string log = tmp.Path("zelvora-restart.log");
  const std::string script = tmp.File(
      "zelvora-restart.bat", buildRestartScript(0, "ZelvoraBoyleBirServisYok", exe, old_exe, failed, log));

  wchar_t sys[MAX_PATH];
  const UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  platform::Command cmd;
  cmd.path = platform::Narrow(std::wstring_view(sys, n)) + "\\cmd.exe";
  cmd.args = {"/c", script};
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(120));
  auto out = platform::RunCommand(ctx, cmd);
  cancel();
  ASSERT_TRUE(out.has_value()) << out.error().text();

  // net start failed for the unknown service: the backup is back in place,
  // the rejected executable kept aside, the script gone.
  EXPECT_EQ(Slurp(exe), "eski");
  EXPECT_EQ(Slurp(failed), "yeni");
  EXPECT_FALSE(Exists(old_exe));
  EXPECT_FALSE(Exists(script));
  const std::string logged = Slurp(log);
  EXPECT_NE(logged.find("guncelleme sonrasi yeniden baslatma"), std::string::npos) << logged;
  EXPECT_NE(logged.find("yeni surum baslamadi, geri aliniyor"), std::string::npos) << logged;
}

}  // namespace
}  // namespace zelvora::selfupdate
