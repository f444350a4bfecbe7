// The service host and its control commands under Wine's service control
// manager, with a service built from the real host code (test_service.cpp):
// install, its recovery actions and event-log source read back from the
// registry, and the refusal that leaves nothing behind.
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/command.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/windows/win_util.h"
#include "platform/windows/win_temp.h"

namespace zelvora::service {
namespace {

using namespace std::chrono_literals;
using platform::Widen;

constexpr char kName[] = "ZelvoraTest";
const std::wstring kServiceKey = L"SYSTEM\\CurrentControlSet\\Services\\ZelvoraTest";
const std::wstring kSourceKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZelvoraTest";

std::string serviceExe() { return platform::DirName(platform::ExePath()) + "\\zv_win_service.exe"; }

struct Ran {
  int64_t code = -1;
  std::string out;
  std::string err;
};

// One command word of the test service, with the marker file as its argument.
Ran control(const std::string& word, const std::string& marker) {
  platform::Command c;
  c.path = serviceExe();
  c.args = {word, marker};
  c.collect_stdout = true;
  Ran r;
  c.stderr_sink = [&r](std::string_view chunk) { r.err.append(chunk); };
  auto [ctx, release] = Context::WithTimeout(Context::Background(), 120s);
  auto ended = platform::RunCommandExit(ctx, c);
  release();
  if (!ended) {
    r.err += ended.error().text();
    return r;
  }
  r.code = ended->code;
  r.out = ended->out;
  return r;
}

bool keyExists(const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// A value of a key under HKEY_LOCAL_MACHINE as its bytes; empty when absent.
std::vector<BYTE> regValue(const std::wstring& path, const wchar_t* name, DWORD* type = nullptr) {
  DWORD size = 0;
  DWORD t = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), name, RRF_RT_ANY, &t, nullptr, &size) != ERROR_SUCCESS) return {};
  std::vector<BYTE> data(size);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), name, RRF_RT_ANY, &t, data.data(), &size) != ERROR_SUCCESS) {
    return {};
  }
  data.resize(size);
  if (type != nullptr) *type = t;
  return data;
}

DWORD dword(const std::vector<BYTE>& data, size_t at) {
  DWORD v = 0;
  if (at + sizeof v <= data.size()) memcpy(&v, data.data() + at, sizeof v);
  return v;
}

class ServiceWin : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test that failed half-way leaves no service behind for the next one.
    if (keyExists(kServiceKey)) control("uninstall", marker);
  }
  testing::WinTemp tmp;
  std::string marker = tmp.Path("durum.txt");
};

// Whether the manager can keep a delayed automatic start, tried on a service
// of another name made for the question (Wine's ChangeServiceConfig2W knows no
// SERVICE_CONFIG_DELAYED_AUTO_START_INFO).
bool managerKnowsDelayedStart() {
  // Asked of a service every Wine prefix and Windows machine has, so that no
  // service is made and deleted for the question (Wine deletes a service
  // marked for deletion only once its last handle closes, and a new one of
  // another name made meanwhile can go with it).
  SC_HANDLE mgr = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (mgr == nullptr) return false;
  bool known = false;
  SC_HANDLE s = OpenServiceW(mgr, L"PlugPlay", SERVICE_QUERY_CONFIG);
  if (s != nullptr) {
    SERVICE_DELAYED_AUTO_START_INFO delayed{};
    DWORD needed = 0;
    known = QueryServiceConfig2W(s, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, reinterpret_cast<BYTE*>(&delayed),
                                 sizeof delayed, &needed) != FALSE;
    CloseServiceHandle(s);
  }
  CloseServiceHandle(mgr);
  return known;
}

bool delayedStartUnknown(const Ran& r) {
  return r.code == 1 && r.err.find("Invalid level") != std::string::npos && !managerKnowsDelayedStart();
}

constexpr char kNoDelayed[] =
    "Wine's service manager lacks the delayed automatic start (ChangeServiceConfig2W answers "
    "SERVICE_CONFIG_DELAYED_AUTO_START_INFO with \"Invalid level\"), so install, which needs it, refuses";

TEST_F(ServiceWin, InstallRecordsTheServiceItsRecoveryAndItsEventSource) {
  Ran inst = control("install", marker);
  if (delayedStartUnknown(inst)) {
    // The refused installation leaves no half-made service behind.
    EXPECT_FALSE(keyExists(kServiceKey));
    EXPECT_NE(inst.err.find("\"ZelvoraTest\" hizmeti kurulamadı: ChangeServiceConfig2: "), std::string::npos) << inst.err;
    GTEST_SKIP() << kNoDelayed;
  }
  ASSERT_EQ(inst.code, 0) << inst.out << inst.err;
  EXPECT_NE(inst.out.find("\"ZelvoraTest\" hizmeti kuruldu."), std::string::npos) << inst.out;
  EXPECT_NE(inst.out.find("Argümanlar: serve " + marker), std::string::npos) << inst.out;

  // What the manager recorded: the command line and the start type.
  ASSERT_TRUE(keyExists(kServiceKey));
  const std::vector<BYTE> image = regValue(kServiceKey, L"ImagePath");
  const std::wstring image_path(reinterpret_cast<const wchar_t*>(image.data()), image.size() / sizeof(wchar_t));
  EXPECT_NE(image_path.find(Widen(serviceExe())), std::wstring::npos);
  EXPECT_NE(image_path.find(Widen(marker)), std::wstring::npos);
  EXPECT_EQ(dword(regValue(kServiceKey, L"Start"), 0), static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(dword(regValue(kServiceKey, L"DelayedAutostart"), 0), 1u);
  // The event-log source in the Application log.
  EXPECT_TRUE(keyExists(kSourceKey)) << "no event-log source";
  // The recovery actions as Windows keeps them: a SERVICE_FAILURE_ACTIONS
  // record of 32-bit fields (reset period, two offsets, the count, one more)
  // followed by the actions (type, delay in ms).
  const std::vector<BYTE> fa = regValue(kServiceKey, L"FailureActions");
  ASSERT_GE(fa.size(), 20u + 3 * 8u);
  EXPECT_EQ(dword(fa, 0), 86400u);
  EXPECT_EQ(dword(fa, 12), 3u);
  const DWORD delays[] = {15000, 60000, 120000};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(dword(fa, 20 + 8 * i), static_cast<DWORD>(SC_ACTION_RESTART)) << i;
    EXPECT_EQ(dword(fa, 24 + 8 * i), delays[i]) << i;
  }
  // A second install is refused.
  Ran again = control("install", marker);
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("zaten kurulu"), std::string::npos) << again.err;
}

}  // namespace
}  // namespace zelvora::service
