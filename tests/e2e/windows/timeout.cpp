// A stand-in for Windows' timeout.exe, which Wine lacks: "timeout /t N
// [/nobreak]" waits N seconds and ends 0, as the restart script needs it.
#include <windows.h>

#include <cwchar>
#include <cwctype>

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wcscmp(argv[i], L"/t") == 0 || std::wcscmp(argv[i], L"/T") == 0) {
      const long seconds = std::wcstol(argv[i + 1], nullptr, 10);
      if (seconds > 0) Sleep(static_cast<DWORD>(seconds) * 1000);
      return 0;
    }
  }
  return 1;
}
