// The rooted open on Windows: every name is opened relative to the handle of
// the folder above it (NtCreateFile with a root directory), one segment at a
// time, each time as the entry itself (FILE_OPEN_REPARSE_POINT). A symbolic
// link with a relative target is followed by splicing its target into the
// segments still to go, so ".." in it is checked like any other; a junction,
// a mount point, a link with an absolute target and any other name surrogate
// leave the root and are refused, as are drive, stream and UNC forms.
#include "platform/rooted_open.h"

// windows.h first: the headers below build on its types.
#include "platform/windows/win_util.h"

#include <winioctl.h>
#include <winternl.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/path.h"

namespace zelvora::platform {

const Error ErrEscapesRoot = Error::New("yol kök klasörün dışına çıkıyor");

namespace {

// Links followed while resolving one path, as Linux allows.
constexpr int kMaxLinks = 40;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string fullName(const std::string& root, std::string_view rel) {
  return fmt::format("{}{}{}", root, kPathSeparator, rel);
}

Error escapeError(const std::string& root, std::string_view rel) {
  return Error::WithCause(fmt::format("open {}: {}", fullName(root, rel), ErrEscapesRoot.text()), ErrEscapesRoot);
}

bool isSep(wchar_t c) { return c == L'/' || c == L'\\'; }

// A drive ("C:..."), UNC or device form ("\\host", "\\?\"), or a rooted one.
bool leavesByForm(std::wstring_view p) {
  if (p.empty()) return false;
  if (isSep(p[0])) return true;
  return p.size() >= 2 && p[1] == L':';
}

// Opens name relative to the folder handle dir. The system's error code on
// failure.
DWORD openRelative(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG options, HANDLE& out) {
  UNICODE_STRING us;
  us.Buffer = const_cast<wchar_t*>(name.c_str());
  us.Length = us.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES oa{};
  oa.Length = sizeof oa;
  oa.RootDirectory = dir;
  oa.ObjectName = &us;
  oa.Attributes = OBJ_CASE_INSENSITIVE;
  IO_STATUS_BLOCK io{};
  out = nullptr;
  const NTSTATUS st = NtCreateFile(&out, access | SYNCHRONIZE, &oa, &io, nullptr, 0, kShareAll, FILE_OPEN,
                                   options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, 0);
  if (NT_SUCCESS(st)) return ERROR_SUCCESS;
  out = nullptr;
  return RtlNtStatusToDosError(st);
}

struct Tag {
  DWORD attrs = 0;
  DWORD reparse = 0;
  bool isLink() const { return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsLinkTag(reparse); }
  bool isOtherReparse() const { return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !IsLinkTag(reparse); }
  bool isDir() const { return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

bool readTag(HANDLE h, Tag& t) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return false;
  t.attrs = info.FileAttributes;
  t.reparse = info.ReparseTag;
  return true;
}

// What a link points at: a relative target (its text) or a way out.
struct LinkTarget {
  bool relative = false;
  std::wstring target;
};

// Reads the reparse data of the link open as h.
bool readLink(HANDLE h, LinkTarget& out) {
  std::vector<unsigned char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &got,
                       nullptr) ||
      got < 8) {
    return false;
  }
  DWORD tag;
  std::memcpy(&tag, buf.data(), sizeof tag);
  out = LinkTarget{};
  if (tag != IO_REPARSE_TAG_SYMLINK) return true;  // junctions and mount points name a whole volume path
  // tag, length, reserved; then substitute offset/length, print offset/length, flags, names.
  if (got < 20) return false;
  USHORT sub_off, sub_len;
  ULONG flags;
  std::memcpy(&sub_off, buf.data() + 8, 2);
  std::memcpy(&sub_len, buf.data() + 10, 2);
  std::memcpy(&flags, buf.data() + 16, 4);
  const size_t names = 20;
  if (names + sub_off + sub_len > got) return false;
  out.target.assign(reinterpret_cast<const wchar_t*>(buf.data() + names + sub_off), sub_len / sizeof(wchar_t));
  out.relative = (flags & SYMLINK_FLAG_RELATIVE) != 0 && !leavesByForm(out.target);
  return true;
}

// The handles of the folders entered below the root, closed when it goes.
class FolderStack {
 public:
  explicit FolderStack(HANDLE root) : root_(root) {}
  ~FolderStack() {
    for (HANDLE h : handles_) CloseHandle(h);
  }
  HANDLE top() const { return handles_.empty() ? root_ : handles_.back(); }
  void push(HANDLE h) { handles_.push_back(h); }
  bool pop() {
    if (handles_.empty()) return false;
    CloseHandle(handles_.back());
    handles_.pop_back();
    return true;
  }

 private:
  HANDLE root_;
  std::vector<HANDLE> handles_;
};

// Splits a path at either separator and puts its segments in front of pending.
void pushSegments(std::deque<std::wstring>& pending, std::wstring_view path) {
  std::vector<std::wstring> segs;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !isSep(path[end])) ++end;
    segs.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  for (auto it = segs.rbegin(); it != segs.rend(); ++it) pending.push_front(std::move(*it));
}

bool onlyEmpty(const std::deque<std::wstring>& pending) {
  for (const auto& s : pending) {
    if (!s.empty() && s != L".") return false;
  }
  return true;
}

}  // namespace

Result<RootDir> RootDir::Open(std::string_view path) {
  HANDLE h = CreateFileW(LongPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(WinSysError("open", path, GetLastError()));
  File dir(h, std::string(path));
  Tag t;
  if (!readTag(h, t)) return Fail(WinSysError("open", path, GetLastError()));
  if (!t.isDir()) return Fail(WinSysError("open", path, ERROR_DIRECTORY));
  return RootDir(std::move(dir));
}

bool RootDir::KernelResolvesBeneath() { return false; }

Result<File> RootDir::OpenFile(std::string_view rel) const { return OpenFileByWalk(rel); }

Result<File> RootDir::OpenFileByWalk(std::string_view rel) const {
  const std::string name = fullName(dir_.name(), rel);
  if (rel.empty()) return Fail(WinSysError("open", name, ERROR_FILE_NOT_FOUND));
  const std::wstring wrel = Widen(rel);
  if (leavesByForm(wrel)) return Fail(escapeError(dir_.name(), rel));

  std::deque<std::wstring> pending;
  pushSegments(pending, wrel);
  FolderStack folders(dir_.handle());
  int links = 0;

  // Splices the relative target of the link open as h into the pending
  // segments; any other link leaves the root.
  auto followLink = [&](HANDLE h) -> Error {
    LinkTarget link;
    const bool ok = readLink(h, link);
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) return WinSysError("open", name, err);
    if (++links > kMaxLinks) return WinSysError("open", name, ERROR_CANT_RESOLVE_FILENAME);
    if (!link.relative) return escapeError(dir_.name(), rel);
    if (link.target.empty()) return WinSysError("open", name, ERROR_FILE_NOT_FOUND);
    pushSegments(pending, link.target);
    return Error();
  };

  while (!pending.empty()) {
    const std::wstring seg = std::move(pending.front());
    pending.pop_front();
    if (seg.empty() || seg == L".") continue;
    if (seg == L"..") {
      if (!folders.pop()) return Fail(escapeError(dir_.name(), rel));
      continue;
    }
    // A stream ("a:b") or a device name spelled inside a segment.
    if (seg.find(L':') != std::wstring::npos) return Fail(escapeError(dir_.name(), rel));
    const bool last = onlyEmpty(pending);
    const ACCESS_MASK access = last ? GENERIC_READ : (FILE_TRAVERSE | FILE_READ_ATTRIBUTES);
    HANDLE h;
    if (DWORD err = openRelative(folders.top(), seg, access, FILE_OPEN_REPARSE_POINT, h)) {
      return Fail(WinSysError("open", name, err));
    }
    Tag t;
    if (!readTag(h, t)) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      return Fail(WinSysError("open", name, err));
    }
    if (t.isLink()) {
      if (Error e = followLink(h)) return Fail(e);
      continue;
    }
    if (t.isOtherReparse()) {
      // Not a name for something else (a deduplicated or cloud file): opened
      // through, as the file it is.
      CloseHandle(h);
      if (DWORD err = openRelative(folders.top(), seg, access, 0, h)) return Fail(WinSysError("open", name, err));
    }
    if (last) return File(h, name);
    if (!t.isDir()) {
      CloseHandle(h);
      return Fail(WinSysError("open", name, ERROR_PATH_NOT_FOUND));
    }
    folders.push(h);
  }
  // Every segment is used up inside a folder (as with "a/.."): open that folder.
  HANDLE h;
  if (DWORD err = openRelative(folders.top(), L"", GENERIC_READ, 0, h)) return Fail(WinSysError("open", name, err));
  return File(h, name);
}

Error RootDir::Remove(std::string_view rel) const {
  const std::string name = fullName(dir_.name(), rel);
  const std::wstring wrel = Widen(rel);
  if (wrel.empty() || leavesByForm(wrel)) return escapeError(dir_.name(), rel);
  std::deque<std::wstring> all;
  pushSegments(all, wrel);
  std::vector<std::wstring> segs;
  for (auto& s : all) {
    if (s == L"..") return escapeError(dir_.name(), rel);
    if (s.find(L':') != std::wstring::npos) return escapeError(dir_.name(), rel);
    if (!s.empty() && s != L".") segs.push_back(std::move(s));
  }
  if (segs.empty()) return WinSysError("remove", name, ERROR_INVALID_PARAMETER);
  FolderStack folders(dir_.handle());
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    HANDLE h;
    if (DWORD err = openRelative(folders.top(), segs[i], FILE_TRAVERSE | FILE_READ_ATTRIBUTES, FILE_OPEN_REPARSE_POINT,
                                 h)) {
      return WinSysError("remove", name, err);
    }
    Tag t;
    const bool read = readTag(h, t);
    if (!read || t.isLink() || !t.isDir()) {
      CloseHandle(h);
      // A link on the way is refused like a path that climbs out.
      return read && t.isLink() ? escapeError(dir_.name(), rel) : WinSysError("remove", name, ERROR_PATH_NOT_FOUND);
    }
    folders.push(h);
  }
  HANDLE h;
  if (DWORD err = openRelative(folders.top(), segs.back(), DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN_REPARSE_POINT, h)) {
    return WinSysError("remove", name, err);
  }
  FILE_DISPOSITION_INFO gone{TRUE};
  const bool ok = SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return WinSysError("remove", name, err);
  return Error();
}

}  // namespace zelvora::platform
