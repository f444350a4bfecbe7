#include "platform/rooted_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zelvora::platform {

const Error ErrEscapesRoot = Error::New("yol kök klasörün dışına çıkıyor");

namespace {

// Flags of the final open: read-only, and never blocking on a named pipe.
constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// Links followed while resolving one path, as the kernel allows.
constexpr int kMaxLinks = 40;

// 1: openat2 works; 0: not known yet; -1: the kernel lacks it.
std::atomic<int> g_openat2{0};

std::string fullName(const std::string& root, std::string_view rel) {
  return fmt::format("{}/{}", root, rel);
}

Error escapeError(const std::string& root, std::string_view rel) {
  return Error::WithCause(fmt::format("open {}: {}", fullName(root, rel), ErrEscapesRoot.text()), ErrEscapesRoot);
}

long callOpenat2(int dirfd, const char* path, int flags, uint64_t resolve) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = resolve;
  return syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

// Owns the descriptors of the folders entered below the root during a walk.
class FolderStack {
 public:
  explicit FolderStack(int root) : root_(root) {}
  ~FolderStack() {
    for (int fd : fds_) close(fd);
  }
  int top() const { return fds_.empty() ? root_ : fds_.back(); }
  void push(int fd) { fds_.push_back(fd); }
  // Leaves the current folder; false when that would leave the root.
  bool pop() {
    if (fds_.empty()) return false;
    close(fds_.back());
    fds_.pop_back();
    return true;
  }

 private:
  int root_;
  std::vector<int> fds_;
};

// Reads the link `name` in folder dir; false when it is not a link.
bool readLink(int dir, const std::string& name, std::string& target) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      target.assign(buf.data(), static_cast<size_t>(n));
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

void pushSegments(std::deque<std::string>& pending, std::string_view path) {
  std::vector<std::string> segs;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    segs.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  for (auto it = segs.rbegin(); it != segs.rend(); ++it) pending.push_front(std::move(*it));
}

// True when no segment that names something is left ("" and "." name nothing).
bool onlyEmpty(const std::deque<std::string>& pending) {
  for (const auto& s : pending) {
    if (!s.empty() && s != ".") return false;
  }
  return true;
}

}  // namespace

Result<RootDir> RootDir::Open(std::string_view path) {
  const std::string p(path);
  const int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return RootDir(File(fd, p));
}

bool RootDir::KernelResolvesBeneath() {
  int known = g_openat2.load(std::memory_order_relaxed);
  if (known != 0) return known > 0;
  const long fd = callOpenat2(AT_FDCWD, "/", O_PATH | O_CLOEXEC, RESOLVE_BENEATH);
  known = (fd < 0 && errno == ENOSYS) ? -1 : 1;
  if (fd >= 0) close(static_cast<int>(fd));
  g_openat2.store(known, std::memory_order_relaxed);
  return known > 0;
}

Result<File> RootDir::OpenFile(std::string_view rel) const {
  if (!KernelResolvesBeneath()) return OpenFileByWalk(rel);
  const std::string r(rel);
  // The kernel answers EAGAIN when a rename elsewhere raced with the
  // resolution; a few tries settle it, and the walk settles it for good.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const long fd = callOpenat2(dir_.handle(), r.c_str(), kFileFlags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) return File(static_cast<int>(fd), fullName(dir_.name(), rel));
    switch (errno) {
      case EINTR:
      case EAGAIN:
        continue;
      case EXDEV:
        return Fail(escapeError(dir_.name(), rel));
      case ENOSYS:
        g_openat2.store(-1, std::memory_order_relaxed);
        return OpenFileByWalk(rel);
      case EPERM:
        // Some sandboxes refuse system calls they do not know with EPERM; the
        // walk gives the real answer.
        return OpenFileByWalk(rel);
      default:
        return Fail(SysError("open", fullName(dir_.name(), rel), errno));
    }
  }
  return OpenFileByWalk(rel);
}

Result<File> RootDir::OpenFileByWalk(std::string_view rel) const {
  const std::string name = fullName(dir_.name(), rel);
  if (rel.empty()) return Fail(SysError("open", name, ENOENT));
  if (rel.front() == '/') return Fail(escapeError(dir_.name(), rel));

  std::deque<std::string> pending;
  pushSegments(pending, rel);
  FolderStack folders(dir_.handle());
  int links = 0;
  std::string target;

  // Splices the target of the link seg into the pending segments; a segment
  // that is no link fails with the error its open met.
  auto followLink = [&](const std::string& seg, int open_err) -> Error {
    if (!readLink(folders.top(), seg, target)) return SysError("open", name, open_err);
    if (++links > kMaxLinks) return SysError("open", name, ELOOP);
    if (target.empty()) return SysError("open", name, ENOENT);
    if (target.front() == '/') return escapeError(dir_.name(), rel);
    pushSegments(pending, target);
    return Error();
  };

  while (!pending.empty()) {
    const std::string seg = std::move(pending.front());
    pending.pop_front();
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!folders.pop()) return Fail(escapeError(dir_.name(), rel));
      continue;
    }
    if (onlyEmpty(pending)) {
      // The last segment: the file itself, never through a link.
      const int fd = openat(folders.top(), seg.c_str(), kFileFlags | O_NOFOLLOW);
      if (fd >= 0) return File(fd, name);
      const int err = errno;
      if (err != ELOOP) return Fail(SysError("open", name, err));
      if (Error e = followLink(seg, err)) return Fail(e);
      continue;
    }
    // A folder on the way: entered only if it is a real folder.
    const int fd = openat(folders.top(), seg.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        folders.push(fd);
        continue;
      }
      close(fd);
    }
    const int err = fd >= 0 ? ENOTDIR : errno;
    if (err != ELOOP && err != ENOTDIR) return Fail(SysError("open", name, err));
    if (Error e = followLink(seg, err)) return Fail(e);
  }
  // Every segment is used up inside a folder (as with "a/.."): open that folder.
  const int fd = openat(folders.top(), ".", kFileFlags | O_DIRECTORY);
  if (fd < 0) return Fail(SysError("open", name, errno));
  return File(fd, name);
}

Error RootDir::Remove(std::string_view rel) const {
  const std::string name = fullName(dir_.name(), rel);
  std::vector<std::string> segs;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view seg = rel.substr(start, end - start);
    if (seg == "..") return escapeError(dir_.name(), rel);
    if (!seg.empty() && seg != ".") segs.emplace_back(seg);
    start = end + 1;
  }
  if (rel.empty() || rel.front() == '/') return escapeError(dir_.name(), rel);
  if (segs.empty()) return SysError("remove", name, EINVAL);
  FolderStack folders(dir_.handle());
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    const int fd = openat(folders.top(), segs[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // A link on the way is refused like a path that climbs out.
      if (err == ELOOP || err == ENOTDIR) {
        struct stat st;
        if (fstatat(folders.top(), segs[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return escapeError(dir_.name(), rel);
        }
      }
      return SysError("remove", name, err);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
      close(fd);
      return escapeError(dir_.name(), rel);
    }
    folders.push(fd);
  }
  if (unlinkat(folders.top(), segs.back().c_str(), 0) == 0) return Error();
  int err = errno;
  if (err == EISDIR) {
    if (unlinkat(folders.top(), segs.back().c_str(), AT_REMOVEDIR) == 0) return Error();
    err = errno;
  }
  return SysError("remove", name, err);
}

}  // namespace zelvora::platform
