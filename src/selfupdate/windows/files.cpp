// The update's files on Windows: the lock file is held open without sharing
// (a second opening fails with a sharing violation until the holder closes
// it or ends), and the download is created with CREATE_NEW on the name
// itself, never through a reparse point.
#include "selfupdate/files.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/syserror.h"
#include "platform/windows/win_util.h"

namespace zelvora::selfupdate {

namespace {

HANDLE h(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
intptr_t handleOf(HANDLE x) { return reinterpret_cast<intptr_t>(x); }

// The caller passes the code in, since the formatting done here could change what GetLastError
// returns.
Error winError(std::string_view op, const std::string& path, DWORD code) {
  return platform::WinError(fmt::format("{} {}", op, path), code);
}

}  // namespace

// Closes the handle held so far, which releases that lock, and empties o so that its destructor
// does not close the same handle again. Without the self test, a self-move would close the lock it
// is meant to keep.
UpdateLock& UpdateLock::operator=(UpdateLock&& o) noexcept {
  if (this != &o) {
    if (handle_ != kNone) CloseHandle(h(handle_));
    handle_ = o.handle_;
    o.handle_ = kNone;
  }
  return *this;
}

// The open handle is the lock, not the file's existence, so the file may stay on the disk.
UpdateLock::~UpdateLock() {
  if (handle_ != kNone) CloseHandle(h(handle_));
}

Result<UpdateLock> UpdateLock::Acquire(const std::string& path) {
  // Share mode 0 makes the second opening fail. OPEN_ALWAYS takes an existing file as well as a
  // new one, so a lock file left by an ended process does not block.
  HANDLE f = CreateFileW(platform::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // Other codes, such as access denied, do not mean that an update is running and are reported
    // as they are.
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) {
      return Fail(Error::WithCause(fmt::format("{} ({})", ErrUpdateBusy.text(), path), ErrUpdateBusy));
    }
    return Fail(winError("open", path, code));
  }
  return UpdateLock(handleOf(f));
}

UpdateFile::~UpdateFile() {
  if (handle_ != kNone) CloseHandle(h(handle_));
}

// Tries at most twice: the first attempt may find a leftover and delete it, the second must create
// the file. If the name is taken again by then, the call fails.
Result<UpdateFile> UpdateFile::CreateNew(const std::string& path) {
  const std::wstring name = platform::Widen(path);
  for (int attempt = 0;; ++attempt) {
    HANDLE f = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f != INVALID_HANDLE_VALUE) return UpdateFile(handleOf(f), path);
    const DWORD code = GetLastError();
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt > 0) {
      return Fail(winError("open", path, code));
    }
    // Only a plain file is a leftover to remove; a link or a folder is left
    // as it is.
    const DWORD attrs = GetFileAttributesW(name.c_str());
    // The file may have vanished since the attempt; the second one settles it.
    if (attrs == INVALID_FILE_ATTRIBUTES) continue;
    if (attrs & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
      return Fail(Error::WithCause(fmt::format("open {}: yerinde bir bağlantı ya da klasör var, dokunulmadı", path),
                                   platform::ErrExist));
    }
    if (!DeleteFileW(name.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
      return Fail(winError("remove", path, GetLastError()));
    }
  }
}

Result<UpdateFile> UpdateFile::OpenRead(const std::string& path) {
  HANDLE f = CreateFileW(platform::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (f == INVALID_HANDLE_VALUE) return Fail(winError("open", path, GetLastError()));
  // Owned from here on, so the error returns below close the handle.
  UpdateFile file(handleOf(f), path);
  BY_HANDLE_FILE_INFORMATION info;
  // Asks the open handle, not the path, so the answer describes the very file that will be read.
  if (!GetFileInformationByHandle(f, &info)) return Fail(winError("stat", path, GetLastError()));
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    return Fail(Error::New(fmt::format("open {}: düzenli bir dosya değil", path)));
  }
  return file;
}

// WriteFile takes a 32-bit count, so a piece goes out in parts of at most 1 GiB: 2.5 GiB takes at
// least three calls. The loop advances by what was really written.
Error UpdateFile::Write(std::string_view piece) {
  while (!piece.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(piece.size(), 1u << 30));
    DWORD done = 0;
    if (!WriteFile(h(handle_), piece.data(), want, &done, nullptr)) return winError("write", path_, GetLastError());
    piece.remove_prefix(done);
  }
  return Error();
}

// May give fewer bytes than asked for; 0 means the end of the file.
Result<size_t> UpdateFile::Read(char* buf, size_t size) {
  DWORD done = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!ReadFile(h(handle_), buf, want, &done, nullptr)) return Fail(winError("read", path_, GetLastError()));
  return static_cast<size_t>(done);
}

Result<int64_t> UpdateFile::Size() {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h(handle_), &size)) return Fail(winError("stat", path_, GetLastError()));
  return static_cast<int64_t>(size.QuadPart);
}

void UpdateFile::StartWriteback(int64_t, int64_t) {}

Error UpdateFile::Sync() {
  // FlushFileBuffers needs write access, so this suits files from CreateNew, not those from
  // OpenRead.
  if (!FlushFileBuffers(h(handle_))) return winError("flush", path_, GetLastError());
  return Error();
}

// There are no POSIX mode bits to copy here, so this reports success.
Error UpdateFile::SetModeLike(const std::string&) { return Error(); }

Error UpdateFile::Close() {
  HANDLE f = h(handle_);
  // Cleared before the close, so that the destructor does not close the handle again even if
  // CloseHandle fails.
  handle_ = kNone;
  if (!CloseHandle(f)) return winError("close", path_, GetLastError());
  return Error();
}

}  // namespace zelvora::selfupdate
