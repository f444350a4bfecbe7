/*
 * Creates temporary files under random names and writes, flushes, renames and deletes files. To
 * replace a file in one step, a caller uses CreateTemp in the target's folder, then WriteAll, Sync
 * and Rename; Sync comes before Rename so that the final name does not appear ahead of its data.
 */
#include "platform/temp_file.h"

// windows.h first: the headers below build on its types.
#include "platform/windows/win_util.h"

#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "platform/path.h"

namespace zelvora::platform {

namespace {

constexpr int kMaxTries = 10000;

uint32_t nextRandom() {
  // One generator per thread, so no lock is needed.
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

}  // namespace

Result<File> CreateTemp(std::string_view dir, std::string_view prefix) {
  DWORD err = ERROR_FILE_EXISTS;
  for (int i = 0; i < kMaxTries; ++i) {
    std::string path = fmt::format("{}{}{}{}", dir, kPathSeparator, prefix, nextRandom());
    // A new file only (never through an existing name or link), shared for
    // reading and for the rename that puts it in place.
    HANDLE h = CreateFileW(LongPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return File(h, std::move(path));
    err = GetLastError();
    // Only a taken name is worth another try; a missing folder, say, would fail each time.
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return Fail(WinSysError("open", path, err));
  }
  return Fail(WinSysError("open", fmt::format("{}{}{}*", dir, kPathSeparator, prefix), err));
}

Error WriteAll(File& file, std::string_view data) {
  auto [n, err] = file.Write(data);
  (void)n;
  return err;
}

Error Sync(File& file) {
  if (!FlushFileBuffers(file.handle())) return WinSysError("sync", file.name(), GetLastError());
  return Error();
}

Error Rename(std::string_view from, std::string_view to) { return MoveReplacing(from, to); }

Error Remove(std::string_view path) {
  const std::wstring p = LongPath(path);
  if (DeleteFileW(p.c_str())) return Error();
  DWORD err = GetLastError();
  // DeleteFileW does not remove folders, so the attributes decide whether to try again as a
  // folder. Otherwise the first error is the one reported.
  const DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (RemoveDirectoryW(p.c_str())) return Error();
    err = GetLastError();
  }
  return WinSysError("remove", path, err);
}

}  // namespace zelvora::platform
