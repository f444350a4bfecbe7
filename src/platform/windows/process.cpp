/*
 * Finds the full path of the running executable and moves the calling thread into background
 * priority mode.
 */
#include "platform/process.h"

#include <vector>

#include "platform/windows/win_util.h"

namespace zelvora::platform {

std::string ExePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    // A result equal to the buffer size means a cut-off path, so 260 characters grow to 520.
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return "";  // the longest path Windows has
    buf.resize(buf.size() * 2);
  }
}

void LowerThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN); }

}  // namespace zelvora::platform
