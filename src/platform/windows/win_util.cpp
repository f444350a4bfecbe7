/*
 * Bridges the UTF-8 strings of callers and the UTF-16 of the system's wide calls, and builds error
 * values, long paths, a replacing rename and file facts on top of that. LongPath widens its
 * argument, while systemMessage narrows what the system answers for the two error builders.
 * MoveReplacing puts both names through LongPath, then tries two kinds of rename in turn.
 * InfoFromHandle combines several handle queries by way of TypeFromAttributes and
 * UnixNanosFromFileTime. Nothing is kept between calls, and error codes travel as arguments
 * because a later system call can overwrite the thread's last error.
 */
#include "platform/windows/win_util.h"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/syserror.h"

namespace zelvora::platform {

std::wstring Widen(std::string_view s) {
  // The system call treats a length of zero as an error, so empty input is answered here.
  if (s.empty()) return std::wstring();
  // Without a buffer the call only counts UTF-16 units. The length is explicit, so no terminating
  // null is counted or written; a failed count leaves the result empty.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to memory of its own in buf, hence the cast
  // and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, since no
  // arguments are passed for them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string message;
  // System messages usually end in a line break, which would split the longer line this text goes
  // into. The text is copied before the buffer is freed.
  if (n > 0 && buf != nullptr) message = std::string(TrimSpace(Narrow(std::wstring_view(buf, n))));
  if (buf != nullptr) LocalFree(buf);
  if (message.empty()) message = fmt::format("Windows hatası {}", code);
  return message;
}

}  // namespace

Error WinError(std::string_view op, DWORD code) {
  return Error::New(fmt::format("{}: {}", op, systemMessage(code)));
}

Error WinSysError(std::string_view op, std::string_view path, DWORD code) {
  std::string text(op);
  // An empty part is left out together with its separator: "open" and "a.txt" give "open a.txt:
  // ...", an empty path gives "open: ...".
  if (!path.empty()) {
    if (!text.empty()) text.push_back(' ');
    text.append(path);
  }
  if (!text.empty()) text.append(": ");
  text.append(systemMessage(code));
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return Error::WithCause(std::move(text), ErrNotExist);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Error::WithCause(std::move(text), ErrExist);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return Error::WithCause(std::move(text), ErrPermission);
    default:
      return Error::New(std::move(text));
  }
}

std::wstring LongPath(std::string_view path) {
  std::wstring w = Widen(path);
  // Must come before the slash conversion: with this prefix the system takes a path literally, so
  // it is returned untouched.
  if (w.starts_with(L"\\\\?\\")) return w;
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  if (w.empty()) w = L".";
  std::vector<wchar_t> buf(w.size() + MAX_PATH);
  for (;;) {
    // The result has two meanings: the length without the null when the path fitted, or the size
    // needed including the null when it did not. Hence n < buf.size() is the test for success, and
    // anything else grows the buffer and asks again.
    const DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return w;  // left to the call that uses it to fail
    if (n < buf.size()) {
      w.assign(buf.data(), n);
      break;
    }
    buf.resize(n + 1);
  }
  if (w.starts_with(L"\\\\.\\")) return w;  // a device
  // Device names also begin with two backslashes, so they had to be returned before this test.
  // Dropping the first two characters turns \\srv\share\a into \\?\UNC\srv\share\a.
  if (w.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + w.substr(2);
  return L"\\\\?\\" + w;
}

namespace {

// FileRenameInfoEx, which the headers declare only for Windows 10 1607 and
// later targets; the call fails cleanly on a system without it.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// The rename of an open handle with POSIX semantics: replaces a target that
// is open elsewhere. The system's error code on failure.
DWORD renamePosix(const std::wstring& from, const std::wstring& to) {
  // A rename by handle needs DELETE access. Sharing everything lets other openers stay,
  // BACKUP_SEMANTICS admits directories, and OPEN_REPARSE_POINT makes a link itself move, not what
  // it points to.
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  // The target in the system's own spelling: "\??\C:\..." for "\\?\C:\...".
  std::wstring target = to;
  if (target.starts_with(L"\\\\?\\")) target[1] = L'?';
  // The struct already holds one character of FileName, so this leaves room for a null after the
  // name, and the vector has zeroed it. FileNameLength below counts bytes and leaves that null
  // out.
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), target.size() * sizeof(wchar_t));
  const bool ok = SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()));
  // Read before CloseHandle, which may replace the last error.
  const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(h);
  return err;
}

}  // namespace

Error MoveReplacing(std::string_view from, std::string_view to) {
  const std::wstring src = LongPath(from), dst = LongPath(to);
  if (MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return Error();
  DWORD err = GetLastError();
  // Only a denied access gets the second attempt. If that fails too, its own code is dropped and
  // the first one is reported.
  if (err == ERROR_ACCESS_DENIED && renamePosix(src, dst) == ERROR_SUCCESS) return Error();
  return WinSysError("rename", fmt::format("{} {}", from, to), err);
}

int64_t UnixNanosFromFileTime(int64_t filetime) {
  constexpr int64_t kUnixEpoch = 116444736000000000;  // 1970-01-01 in 100 ns steps since 1601
  return (filetime - kUnixEpoch) * 100;
}

bool IsLinkTag(DWORD tag) { return IsReparseTagNameSurrogate(tag); }

FileType TypeFromAttributes(DWORD attrs, DWORD reparse_tag) {
  // Tested first because a junction carries the directory attribute as well and would otherwise
  // count as a directory. A reparse point whose tag is no link falls through and is classed by its
  // other attributes.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsLinkTag(reparse_tag)) return FileType::Symlink;
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileType::Directory;
  if ((attrs & FILE_ATTRIBUTE_DEVICE) != 0) return FileType::Other;
  return FileType::Regular;
}

Result<FileInfo> InfoFromHandle(HANDLE h, std::string_view name) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    return Fail(WinSysError("stat", name, GetLastError()));
  }
  // The tag is optional: without it the entry is classed as if it were no link, and the call still
  // succeeds.
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) tag.ReparseTag = 0;
  FileInfo fi;
  fi.type = GetFileType(h) == FILE_TYPE_DISK ? TypeFromAttributes(basic.FileAttributes, tag.ReparseTag)
                                             : FileType::Other;
  fi.size = fi.type == FileType::Directory ? 0 : standard.EndOfFile.QuadPart;
  const int64_t ns = UnixNanosFromFileTime(basic.LastWriteTime.QuadPart);
  // Rounds towards the past, so that mtime_nsec stays within 0 to 999999999 for times before 1970
  // too. For ns = -1500000000 this gives mtime -2 and mtime_nsec 500000000, where plain division
  // would give -1 and a negative rest.
  fi.mtime = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  fi.mtime_nsec = ns - fi.mtime * 1000000000;
  // Windows has only the read-only attribute; the bits say what it allows.
  fi.mode = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  // Directories end up as 0777, or 0555 when read-only.
  if (fi.type == FileType::Directory) fi.mode |= 0111;
  return fi;
}

}  // namespace zelvora::platform
