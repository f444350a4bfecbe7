/*
 * Reads whole files, makes folder trees, and renames, removes and checks entries by path. Paths
 * given straight to the Win32 calls here go through LongPath first, and MkdirAll relies on the
 * "\\?\" prefix it puts in front to find where the volume ends.
 */
#include "platform/fs.h"

// windows.h first: the headers below build on its types.
#include "platform/windows/win_util.h"

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/path.h"

namespace zelvora::platform {

Result<std::string> ReadFile(const std::string& path) {
  HANDLE h = CreateFileW(LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(WinSysError("", "", GetLastError()));
  // f owns h from here on, so each return below closes it.
  File f(h, path);
  std::string data;
  LARGE_INTEGER size{};
  // The size only saves reallocations; the loop reads until a call gives 0 bytes, so a file that
  // grows meanwhile is still read on.
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0) data.reserve(static_cast<size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) return Fail(WinSysError("", "", GetLastError()));
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

// Stat follows links, so a link to a folder is judged by its target. A missing path is an error,
// not false.
Result<bool> IsDir(const std::string& path) {
  auto info = Stat(path);
  if (!info) return Fail(info.error());
  return info->IsDir();
}

Error MkdirAll(const std::string& dir) {
  auto isDir = [](const std::wstring& p) {
    const DWORD a = GetFileAttributesW(p.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // pass as a folder.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  };
  const std::wstring full = LongPath(dir);
  if (isDir(full)) return Error();
  // The levels below the volume ("\\?\C:\" or "\\?\UNC\host\share\"), made
  // from the top down; one that exists already (or is made meanwhile) is fine.
  size_t first = 4;  // after "\\?\"
  if (full.starts_with(L"\\\\?\\UNC\\")) {
    first = full.find(L'\\', 8);                                       // after the host
    first = first == std::wstring::npos ? full.size() : full.find(L'\\', first + 1);  // after the share
    if (first == std::wstring::npos) first = full.size();
  } else {
    first = full.find(L'\\', 4);
    if (first == std::wstring::npos) first = full.size();
  }
  // Each end that sits on a separator or at the end of the path closes one level. For "\\?\C:\a\b"
  // first is 6, and the levels end at 8 ("\\?\C:\a") and 10 (the whole path).
  for (size_t end = first + 1; end <= full.size(); ++end) {
    if (end < full.size() && full[end] != L'\\') continue;
    if (full[end - 1] == L'\\') continue;
    const std::wstring level = full.substr(0, end);
    if (!CreateDirectoryW(level.c_str(), nullptr)) {
      const DWORD err = GetLastError();
      if (err == ERROR_ALREADY_EXISTS && isDir(level)) continue;
      // A file stands where a folder is needed; the error names that level without its "\\?\".
      if (err == ERROR_ALREADY_EXISTS) return WinSysError("mkdir", Narrow(level.substr(4)), ERROR_DIRECTORY);
      return WinSysError("mkdir", dir, err);
    }
  }
  // For a bare volume the loop makes nothing, so this check is what reports a missing drive.
  if (!isDir(full)) return WinSysError("mkdir", dir, ERROR_DIRECTORY);
  return Error();
}

Error Rename(const std::string& from, const std::string& to) { return MoveReplacing(from, to); }

Error RemoveFile(const std::string& path) {
  if (!DeleteFileW(LongPath(path).c_str())) return WinSysError("remove", path, GetLastError());
  return Error();
}

// Windows files have no permission bits: only check that the file is there.
Error Chmod(const std::string& path, uint32_t) {
  if (GetFileAttributesW(LongPath(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return WinSysError("chmod", path, GetLastError());
  }
  return Error();
}

}  // namespace zelvora::platform
