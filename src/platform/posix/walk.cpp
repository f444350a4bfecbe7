#include "platform/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/posix/stat_info.h"

namespace zelvora::platform {

namespace {

FileType typeFromDirent(unsigned char t) {
  switch (t) {
    case DT_REG: return FileType::Regular;
    case DT_DIR: return FileType::Directory;
    case DT_LNK: return FileType::Symlink;
    default: return FileType::Other;
  }
}

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t i = path.rfind('/');
  return (i == std::string_view::npos || path.size() == 1) ? path : path.substr(i + 1);
}

struct Name {
  uint32_t off;
  uint32_t len;
  unsigned char type;  // DT_* of the listing
};

struct Listing {
  std::string arena;  // names, each followed by a NUL
  std::vector<Name> names;
};

// Reads every name of the folder open as fd into lst, sorted by their bytes,
// using buf for the reads. The system's error number on failure (what was read
// so far stays, sorted too).
int listFolder(int fd, std::vector<char>& buf, Listing& lst) {
  lst.arena.clear();
  lst.names.clear();
  int err = 0;
  for (;;) {
    const ssize_t n = getdents64(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    for (ssize_t pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + pos);
      pos += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
      const size_t len = strlen(nm);
      lst.names.push_back({static_cast<uint32_t>(lst.arena.size()), static_cast<uint32_t>(len), d->d_type});
      lst.arena.append(nm, len + 1);
    }
  }
  const char* arena = lst.arena.data();
  std::sort(lst.names.begin(), lst.names.end(), [arena](const Name& a, const Name& b) {
    const int c = memcmp(arena + a.off, arena + b.off, std::min(a.len, b.len));
    return c != 0 ? c < 0 : a.len < b.len;
  });
  return err;
}

}  // namespace

Result<FileInfo> WalkEntry::Info() const {
  if (known_ != nullptr) return *known_;
  struct stat st;
  // name and path both end where a NUL follows in the walker's buffers.
  const int rc = dir_fd_ >= 0 ? fstatat(dir_fd_, name.data(), &st, AT_SYMLINK_NOFOLLOW) : lstat(path.data(), &st);
  if (rc != 0) return Fail(SysError("lstat", path, errno));
  return InfoFromStat(st);
}

// The state of one walk: the path being visited (grown and shrunk in place),
// one listing per depth (reused from folder to folder) and the read buffer.
class Walker {
 public:
  explicit Walker(const WalkFunc& fn) : fn_(fn), buf_(64 * 1024) {}

  void Run(std::string_view start, bool follow_start_link) {
    path_.assign(start);
    WalkEntry e;
    e.path = path_;
    e.name = baseName(path_);
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_start_link ? 0 : O_NOFOLLOW);
    const int fd = open(path_.c_str(), flags);
    if (fd < 0) {
      const int err = errno;
      // Not a folder (or a link we may not follow): visit it as what it is.
      struct stat st;
      const bool examined = (err == ENOTDIR || err == ELOOP) &&
                            (follow_start_link ? stat(path_.c_str(), &st) : lstat(path_.c_str(), &st)) == 0;
      if (examined && !S_ISDIR(st.st_mode)) {
        const FileInfo info = InfoFromStat(st);
        e.type = info.type;
        e.known_ = &info;
        fn_(e);
        return;
      }
      e.err = SysError("open", path_, err);
      fn_(e);
      return;
    }
    e.type = FileType::Directory;
    if (fn_(e) == WalkAction::Continue) walkDir(fd, 0, e);
    close(fd);
  }

 private:
  // Walks the folder open as fd, whose own entry (already visited) is self.
  // False when the visitor stopped the walk.
  bool walkDir(int fd, size_t depth, WalkEntry& self) {
    if (levels_.size() <= depth) levels_.emplace_back();
    Listing& lst = levels_[depth];
    if (const int err = listFolder(fd, buf_, lst)) {
      self.err = SysError("readdirent", path_, err);
      const WalkAction a = fn_(self);
      if (a == WalkAction::Stop) return false;
      if (a == WalkAction::SkipDir) return true;
    }
    const char* arena = lst.arena.data();

    const size_t base_len = path_.size();
    const bool add_sep = path_.empty() || path_.back() != '/';
    for (const Name& n : lst.names) {
      const std::string_view name(arena + n.off, n.len);
      path_.resize(base_len);
      if (add_sep) path_.push_back('/');
      path_.append(name);

      WalkEntry e;
      e.path = path_;
      e.name = name;
      e.dir_fd_ = fd;
      FileInfo info;
      if (n.type == DT_UNKNOWN) {
        // Some file systems do not say what an entry is while listing.
        struct stat st;
        if (fstatat(fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          e.err = SysError("lstat", path_, errno);
        } else {
          info = InfoFromStat(st);
          e.type = info.type;
          e.known_ = &info;
        }
      } else {
        e.type = typeFromDirent(n.type);
      }

      const WalkAction a = fn_(e);
      if (a == WalkAction::Stop) return false;
      if (a != WalkAction::Continue || e.type != FileType::Directory || e.err) continue;

      const int sub = openat(fd, name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        e.err = SysError("open", path_, errno);
        if (fn_(e) == WalkAction::Stop) return false;
        continue;
      }
      const bool go_on = walkDir(sub, depth + 1, e);
      close(sub);
      if (!go_on) return false;
    }
    path_.resize(base_len);
    return true;
  }

  const WalkFunc& fn_;
  std::string path_;
  std::deque<Listing> levels_;  // a deque: a level stays put while deeper ones are added
  std::vector<char> buf_;
};

void Walk(std::string_view start, bool follow_start_link, const WalkFunc& fn) {
  Walker(fn).Run(start, follow_start_link);
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  const std::string p(path);
  const int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::vector<char> buf(32 * 1024);
  Listing lst;
  const int err = listFolder(fd, buf, lst);
  std::vector<DirEntry> out;
  if (err == 0) {
    out.reserve(lst.names.size());
    for (const Name& n : lst.names) {
      DirEntry e{std::string(lst.arena.data() + n.off, n.len), typeFromDirent(n.type)};
      struct stat st;
      if (n.type == DT_UNKNOWN && fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        e.type = InfoFromStat(st).type;
      }
      out.push_back(std::move(e));
    }
  }
  close(fd);
  if (err != 0) return Fail(SysError("readdirent", path, err));
  return out;
}

}  // namespace zelvora::platform
