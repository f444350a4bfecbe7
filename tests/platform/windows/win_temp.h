// A temporary folder for the Windows tests, under the system's temporary
// folder, removed with everything in it (long paths included) when the test
// ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/temp_file.h"
#include "platform/windows/win_util.h"

namespace zelvora::testing {

class WinTemp {
 public:
  WinTemp() {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    std::string base = platform::Narrow(std::wstring_view(buf, n));
    while (!base.empty() && base.back() == '\\') base.pop_back();
    // The process id keeps test programs that run side by side apart. The counter moves on when a
    // name is taken, by another WinTemp in this process or by a folder left from an earlier run.
    for (int i = 0; i < 100 && root_.empty(); ++i) {
      const std::string p = base + "\\zv-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(i);
      if (CreateDirectoryW(platform::Widen(p).c_str(), nullptr)) root_ = p;
    }
    // A constructor cannot use the fatal ASSERT macros, so the failure is only recorded and root_
    // stays empty.
    if (root_.empty()) ADD_FAILURE() << "no temporary folder under " << base;
  }
  ~WinTemp() {
    std::error_code ec;
    // The error code overload keeps the destructor from throwing. A file that is still in use can
    // stay behind without failing the test.
    std::filesystem::remove_all(std::filesystem::path(platform::LongPath(root_)), ec);
  }
  // A copy would delete the same folder a second time, possibly while the other is in use.
  WinTemp(const WinTemp&) = delete;
  WinTemp& operator=(const WinTemp&) = delete;

  const std::string& path() const { return root_; }
  std::string Path(std::string_view rel) const { return rel.empty() ? root_ : root_ + "\\" + std::string(rel); }

  // Writes a file (its folder must exist) and gives its path.
  std::string File(std::string_view rel, std::string_view content = "") const {
    const std::string p = Path(rel);
    // CREATE_ALWAYS empties a file that already exists, so a test can call this again to reset
    // one.
    HANDLE h = CreateFileW(platform::LongPath(p).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "cannot create " << p << ": " << GetLastError();
      return p;
    }
    DWORD n = 0;
    WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
    CloseHandle(h);
    return p;
  }
  // Makes one level only, so parents have to be made first.
  void Dir(std::string_view rel) const {
    const std::string p = Path(rel);
    if (!CreateDirectoryW(platform::LongPath(p).c_str(), nullptr)) ADD_FAILURE() << "cannot create folder " << p;
  }

 private:
  std::string root_;
};

}  // namespace zelvora::testing
