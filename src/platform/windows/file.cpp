/*
 * Wraps Win32 handles in a movable owner and opens files for reading, for appending or for their
 * facts only. OpenRead and OpenAppend pass a fresh handle and its path to a File, which closes the
 * handle through Close or its destructor. Reads may return less than asked, while Write loops
 * until the data is out or a call fails.
 */
#include "platform/file.h"

// windows.h first: the headers below build on its types.
#include "platform/windows/win_util.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <utility>

namespace zelvora::platform {

namespace {

// The largest single read or write: the calls take a 32-bit count.
constexpr size_t kMaxChunk = 1u << 30;

// Opens the entry at path for reading its facts only; follow says whether a
// final link is followed.
Result<FileInfo> statPath(std::string_view op, std::string_view path, bool follow) {
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OPEN_REPARSE_POINT
  // opens the link itself instead of its target.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(LongPath(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(WinSysError(op, path, GetLastError()));
  auto info = InfoFromHandle(h, path);
  CloseHandle(h);
  if (!info) return Fail(WinSysError(op, path, GetLastError()));
  return info;
}

}  // namespace

File::File(File&& other) noexcept : h_(std::exchange(other.h_, kNoHandle)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  // A move to itself must skip Close, which would lose the handle.
  if (this != &other) {
    Close();
    h_ = std::exchange(other.h_, kNoHandle);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() { Close(); }

Result<FileInfo> File::Stat() const { return InfoFromHandle(h_, name_); }

// The offset goes in as two 32-bit halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1. One
// call gives at most kMaxChunk bytes. On a synchronous handle, as OpenRead makes, it also moves
// the position Read continues from.
Result<size_t> File::ReadAt(void* buf, size_t n, int64_t offset) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  if (!::ReadFile(h_, buf, static_cast<DWORD>(std::min(n, kMaxChunk)), &got, &at)) {
    const DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(WinSysError("read", name_, err));
  }
  return static_cast<size_t>(got);
}

Result<size_t> File::Read(void* buf, size_t n) {
  DWORD got = 0;
  if (!::ReadFile(h_, buf, static_cast<DWORD>(std::min(n, kMaxChunk)), &got, nullptr)) {
    const DWORD err = GetLastError();
    // A pipe whose writing end is closed reports ERROR_BROKEN_PIPE, which here counts as the end
    // of the data.
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return size_t{0};
    return Fail(WinSysError("read", name_, err));
  }
  return static_cast<size_t>(got);
}

// The count returned with an error covers the calls that succeeded before it. Empty data makes no
// call.
std::pair<size_t, Error> File::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    if (!WriteFile(h_, data.data() + done, static_cast<DWORD>(std::min(data.size() - done, kMaxChunk)), &n,
                   nullptr)) {
      return {done, WinSysError("write", name_, GetLastError())};
    }
    done += n;
  }
  return {done, Error()};
}

Error File::Close() {
  if (h_ == kNoHandle) return Error();
  // Cleared before the close, so a second Close or the destructor does nothing, even after a
  // failure. Windows may reuse a handle's value, and closing it twice could hit another object.
  HANDLE h = std::exchange(h_, kNoHandle);
  if (!CloseHandle(h)) return WinSysError("close", name_, GetLastError());
  return Error();
}

// The descriptor has its own lifetime, and closing it leaves file open. Both share one file
// position, though, so the seek to 0 and later reads through the descriptor also move where
// file.Read goes on.
Result<int> OpenDescriptor(const File& file) {
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(file.handle()), GetCurrentProcess(), &dup, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return Fail(WinSysError("dup", file.name(), GetLastError()));
  }
  // The descriptor owns the duplicate from here on: closing it closes both.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(dup), _O_RDONLY | _O_BINARY);
  // A failed _open_osfhandle takes no ownership, so the duplicate must be closed here.
  if (fd < 0) {
    CloseHandle(dup);
    return Fail(WinSysError("dup", file.name(), ERROR_TOO_MANY_OPEN_FILES));
  }
  if (_lseeki64(fd, 0, SEEK_SET) < 0) {
    _close(fd);
    return Fail(WinSysError("seek", file.name(), ERROR_SEEK));
  }
  return fd;
}

void CloseDescriptor(int fd) { _close(fd); }

Result<File> OpenRead(std::string_view path) {
  HANDLE h = CreateFileW(LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(WinSysError("open", path, GetLastError()));
  return File(h, std::string(path));
}

Result<File> OpenAppend(std::string_view path) {
  // Append-only access: every write lands at the end, also with other writers.
  HANDLE h = CreateFileW(LongPath(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // OPEN_ALWAYS succeeds on an existing file yet sets ERROR_ALREADY_EXISTS, so only the handle
  // tells of failure.
  if (h == INVALID_HANDLE_VALUE) return Fail(WinSysError("open", path, GetLastError()));
  return File(h, std::string(path));
}

Result<FileInfo> Lstat(std::string_view path) { return statPath("lstat", path, false); }

Result<FileInfo> Stat(std::string_view path) { return statPath("stat", path, true); }

}  // namespace zelvora::platform
