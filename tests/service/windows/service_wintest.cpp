// The service host and its control commands under Wine's service control
// manager, with a service built from the real host code (test_service.cpp):
// install (its recovery actions and event-log source read back from the
// registry, or the refusal that leaves nothing behind), status, start, stop
// within its limit, uninstall.
#include <windows.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cmdline.h"
#include "platform/command.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/service.h"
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

std::string readMarker(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool waitMarker(const std::string& path, const std::string& want) {
  for (int i = 0; i < 600; ++i) {
    if (readMarker(path) == want) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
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

// Registers the test service as install would, less the delayed start that
// Wine's manager cannot keep, so that the host and the other commands run
// under it there too.
void registerDirectly(const std::string& marker) {
  SC_HANDLE mgr = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(mgr, nullptr) << GetLastError();
  const std::wstring command = Widen(platform::WindowsCommandLine(serviceExe(), {"serve", marker}));
  SC_HANDLE s = CreateServiceW(mgr, L"ZelvoraTest", L"Zelvora Deneme Servisi", SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, command.c_str(),
                               nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr) << GetLastError();
  CloseServiceHandle(s);
  CloseServiceHandle(mgr);
}

TEST_F(ServiceWin, TheHostRunsUnderTheManagerAndStopsWithinItsLimit) {
  if (!managerKnowsDelayedStart()) {
    std::cout << "[ NOTE     ] " << kNoDelayed << "; the service is registered directly" << std::endl;
    registerDirectly(marker);
  } else {
    Ran inst = control("install", marker);
    ASSERT_EQ(inst.code, 0) << inst.out << inst.err;
  }
  Ran st = control("status", marker);
  ASSERT_EQ(st.code, 0) << st.out << st.err;
  EXPECT_NE(st.out.find("Durum    : durdu"), std::string::npos) << st.out;

  Ran started = control("start", marker);
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  EXPECT_NE(started.out.find("\"ZelvoraTest\" hizmeti çalışıyor."), std::string::npos) << started.out;
  EXPECT_TRUE(waitMarker(marker, "calisiyor")) << readMarker(marker);
  st = control("status", marker);
  EXPECT_NE(st.out.find("Durum    : çalışıyor"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("Süreç    : "), std::string::npos) << st.out;

  // The stop request ends the run through its context, well within the limit.
  const auto before = std::chrono::steady_clock::now();
  Ran stopped = control("stop", marker);
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_EQ(stopped.code, 0) << stopped.out << stopped.err;
  EXPECT_LT(took, 60s);
  EXPECT_EQ(readMarker(marker), "durdu");
  st = control("status", marker);
  EXPECT_NE(st.out.find("Durum    : durdu"), std::string::npos) << st.out;

  Ran removed = control("uninstall", marker);
  ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_NE(removed.out.find("\"ZelvoraTest\" hizmeti kaldırıldı."), std::string::npos) << removed.out;
  EXPECT_FALSE(keyExists(kServiceKey));
  EXPECT_FALSE(keyExists(kSourceKey));
  Ran gone = control("status", marker);
  EXPECT_EQ(gone.code, 1);
  EXPECT_NE(gone.err.find("hizmeti kurulu değil"), std::string::npos) << gone.err;
}

// The pieces of install beside the delayed start, through the platform layer
// on a service registered directly: the recovery actions and the event-log
// source as the registry keeps them.
TEST_F(ServiceWin, RecoveryActionsAndEventSourceAreKeptInTheRegistry) {
  registerDirectly(marker);
  auto mgr = platform::ConnectServiceManager();
  ASSERT_TRUE(mgr.has_value()) << mgr.error().text();
  auto svc = (*mgr)->Open(kName);
  ASSERT_TRUE(svc.has_value()) << svc.error().text();
  ASSERT_FALSE((*svc)->SetRecoveryActions({{15s, 60s, 120s}, 86400s}));
  ASSERT_FALSE((*mgr)->AddEventSource(kName));
  EXPECT_TRUE(Is((*mgr)->AddEventSource(kName), platform::ErrEventSourceExists));
  EXPECT_TRUE(keyExists(kSourceKey));
  const std::vector<BYTE> file = regValue(kSourceKey, L"EventMessageFile");
  EXPECT_FALSE(file.empty()) << "no EventMessageFile";

  // What the manager answers for the recovery actions, and what the registry
  // holds: a SERVICE_FAILURE_ACTIONS record of 32-bit fields (reset period,
  // two offsets, the count, one more) followed by the actions (type, delay in ms).
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE h = OpenServiceW(m, L"ZelvoraTest", SERVICE_QUERY_CONFIG);
  ASSERT_NE(h, nullptr);
  std::vector<BYTE> buf(8192);
  DWORD needed = 0;
  const bool answered = QueryServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), buf.size(), &needed);
  const DWORD why = answered ? 0 : GetLastError();
  CloseServiceHandle(h);
  CloseServiceHandle(m);
  const std::vector<BYTE> fa = regValue(kServiceKey, L"FailureActions");

  // uninstall takes the event-log source with the service.
  svc->reset();
  Ran removed = control("uninstall", marker);
  ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_FALSE(keyExists(kSourceKey));
  EXPECT_FALSE(keyExists(kServiceKey));

  if (!answered && why == ERROR_INVALID_LEVEL && fa.empty()) {
    GTEST_SKIP() << "Wine's service manager takes SERVICE_CONFIG_FAILURE_ACTIONS but keeps nothing of it: "
                    "QueryServiceConfig2W answers \"Invalid level\" and the registry holds no FailureActions";
  }
  const DWORD delays[] = {15000, 60000, 120000};
  ASSERT_TRUE(answered) << why;
  const auto* got = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buf.data());
  EXPECT_EQ(got->dwResetPeriod, 86400u);
  ASSERT_EQ(got->cActions, 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(got->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
    EXPECT_EQ(got->lpsaActions[i].Delay, delays[i]) << i;
  }
  ASSERT_GE(fa.size(), 20u + 3 * 8u);
  EXPECT_EQ(dword(fa, 0), 86400u);
  EXPECT_EQ(dword(fa, 12), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(dword(fa, 20 + 8 * i), static_cast<DWORD>(SC_ACTION_RESTART)) << i;
    EXPECT_EQ(dword(fa, 24 + 8 * i), delays[i]) << i;
  }
}

}  // namespace
}  // namespace zelvora::service
