// The walk on Windows: each folder is listed once with FindFirstFileExW
// (basic information, large fetches), which also gives every entry's size,
// time and type, so visiting an entry costs no further call. Links (symbolic
// links, junctions, mount points) are reported as such and never entered.
#include "platform/walk.h"

// windows.h first: the headers below build on its types.
#include "platform/windows/win_util.h"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "platform/path.h"

namespace zelvora::platform {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && isSeparator(path.back())) path.remove_suffix(1);
  size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1])) --i;
  return (i == 0 || path.size() == 1) ? path : path.substr(i);
}

FileInfo infoFromFind(const WIN32_FIND_DATAW& d) {
  FileInfo fi;
  const DWORD tag = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? d.dwReserved0 : 0;
  fi.type = TypeFromAttributes(d.dwFileAttributes, tag);
  fi.size = fi.type == FileType::Directory ? 0 : static_cast<int64_t>((uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow);
  const int64_t ft = static_cast<int64_t>((uint64_t{d.ftLastWriteTime.dwHighDateTime} << 32) |
                                          d.ftLastWriteTime.dwLowDateTime);
  const int64_t ns = UnixNanosFromFileTime(ft);
  fi.mtime = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  fi.mtime_nsec = ns - fi.mtime * 1000000000;
  fi.mode = (d.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  if (fi.type == FileType::Directory) fi.mode |= 0111;
  return fi;
}

struct Listed {
  std::string name;
  FileInfo info;
};

// Lists the folder at path, sorted by the bytes of the names. The failing
// call and the system's error code when it fails (what was read stays).
struct ListError {
  const char* op = nullptr;
  DWORD code = 0;
};

ListError listFolder(const std::string& path, std::vector<Listed>& out) {
  out.clear();
  std::wstring pattern = LongPath(path);
  if (pattern.empty() || pattern.back() != L'\\') pattern.push_back(L'\\');
  pattern.push_back(L'*');
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // An empty folder has no entries at all only at a volume's top.
    if (err == ERROR_FILE_NOT_FOUND) return {};
    return {"open", err};
  }
  ListError result;
  do {
    const wchar_t* nm = d.cFileName;
    if (nm[0] == L'.' && (nm[1] == L'\0' || (nm[1] == L'.' && nm[2] == L'\0'))) continue;
    out.push_back({Narrow(nm), infoFromFind(d)});
  } while (FindNextFileW(h, &d));
  if (const DWORD err = GetLastError(); err != ERROR_NO_MORE_FILES) result = {"readdirent", err};
  FindClose(h);
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return result;
}

}  // namespace

Result<FileInfo> WalkEntry::Info() const {
  if (known_ != nullptr) return *known_;
  return Lstat(path);
}

class Walker {
 public:
  explicit Walker(const WalkFunc& fn) : fn_(fn) {}

  void Run(std::string_view start, bool follow_start_link) {
    path_.assign(start);
    WalkEntry e;
    e.path = path_;
    e.name = baseName(path_);
    auto info = Lstat(path_);
    if (info && info->IsSymlink() && follow_start_link) info = Stat(path_);
    if (!info) {
      e.err = info.error();
      fn_(e);
      return;
    }
    e.type = info->type;
    if (!info->IsDir()) {
      e.known_ = &*info;
      fn_(e);
      return;
    }
    if (fn_(e) == WalkAction::Continue) walkDir(0, e);
  }

 private:
  // Walks the folder at path_, whose own entry (already visited) is self.
  // False when the visitor stopped the walk.
  bool walkDir(size_t depth, WalkEntry& self) {
    if (levels_.size() <= depth) levels_.emplace_back();
    std::vector<Listed>& lst = levels_[depth];
    if (const ListError le = listFolder(path_, lst); le.op != nullptr) {
      self.err = WinSysError(le.op, path_, le.code);
      const WalkAction a = fn_(self);
      if (a == WalkAction::Stop) return false;
      if (a == WalkAction::SkipDir) return true;
    }
    const size_t base_len = path_.size();
    const bool add_sep = path_.empty() || !isSeparator(path_.back());
    for (const Listed& n : lst) {
      path_.resize(base_len);
      if (add_sep) path_.push_back(kPathSeparator);
      path_.append(n.name);

      WalkEntry e;
      e.path = path_;
      e.name = n.name;
      e.type = n.info.type;
      e.known_ = &n.info;
      const WalkAction a = fn_(e);
      if (a == WalkAction::Stop) return false;
      if (a != WalkAction::Continue || e.type != FileType::Directory) continue;
      if (!walkDir(depth + 1, e)) return false;
    }
    path_.resize(base_len);
    return true;
  }

  const WalkFunc& fn_;
  std::string path_;
  std::deque<std::vector<Listed>> levels_;  // a deque: a level stays put while deeper ones are added
};

void Walk(std::string_view start, bool follow_start_link, const WalkFunc& fn) {
  Walker(fn).Run(start, follow_start_link);
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  std::vector<Listed> lst;
  const std::string p(path);
  if (const ListError le = listFolder(p, lst); le.op != nullptr) return Fail(WinSysError(le.op, path, le.code));
  std::vector<DirEntry> out;
  out.reserve(lst.size());
  for (Listed& n : lst) out.push_back({std::move(n.name), n.info.type});
  return out;
}

}  // namespace zelvora::platform
