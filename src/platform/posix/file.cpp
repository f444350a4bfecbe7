/*
 * Wraps POSIX descriptors in an owner that can be moved but not copied. The open functions hand a
 * new close-on-exec descriptor to a File, which closes it when destroyed or assigned over and
 * names the path kept from opening in its errors. OpenDescriptor steps outside this ownership: the
 * plain number it returns must be released with CloseDescriptor.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/posix/stat_info.h"

namespace zelvora::platform {

FileInfo InfoFromStat(const struct stat& st) {
  FileInfo fi;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: fi.type = FileType::Regular; break;
    case S_IFDIR: fi.type = FileType::Directory; break;
    case S_IFLNK: fi.type = FileType::Symlink; break;
    default: fi.type = FileType::Other; break;
  }
  fi.size = st.st_size;
  fi.mtime = st.st_mtim.tv_sec;
  fi.mtime_nsec = st.st_mtim.tv_nsec;
  // Keeps the permission bits with set-user-ID, set-group-ID and sticky; the file type already
  // went into fi.type.
  fi.mode = st.st_mode & 07777;
  return fi;
}

// The -1 left in the source makes its later Close a no-op, so the descriptor has one owner.
File::File(File&& other) noexcept : h_(std::exchange(other.h_, -1)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    h_ = std::exchange(other.h_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() { Close(); }

Result<FileInfo> File::Stat() const {
  struct stat st;
  if (fstat(h_, &st) != 0) return Fail(SysError("stat", name_, errno));
  return InfoFromStat(st);
}

// Leaves the file position alone, unlike Read. The count may be below n, and 0 for a nonzero n
// means end of file.
Result<size_t> File::ReadAt(void* buf, size_t n, int64_t offset) const {
  for (;;) {
    const ssize_t got = pread(h_, buf, n, offset);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(SysError("read", name_, errno));
  }
}

Result<size_t> File::Read(void* buf, size_t n) {
  for (;;) {
    const ssize_t got = read(h_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(SysError("read", name_, errno));
  }
}

// Goes on after short writes until all data is out. On an error the first value tells how much was
// written before it: 10 of 30 bytes means the last 20 are missing.
std::pair<size_t, Error> File::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(h_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, SysError("write", name_, errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, Error()};
}

Error File::Close() {
  if (h_ < 0) return Error();
  const int h = std::exchange(h_, -1);
  // The descriptor is released even when close reports an error; retrying
  // could close a descriptor another thread has just been given.
  if (close(h) != 0 && errno != EINTR) return SysError("close", name_, errno);
  return Error();
}

Result<File> OpenRead(std::string_view path) {
  const std::string p(path);
  const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return File(fd, p);
}

Result<int> OpenDescriptor(const File& file) {
  const int fd = fcntl(file.handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("dup", file.name(), errno));
  // A duplicate shares its position with the original, so this rewinds file too; a pipe cannot
  // seek and fails here.
  if (lseek(fd, 0, SEEK_SET) < 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    close(fd);
    return Fail(SysError("seek", file.name(), err));
  }
  return fd;
}

void CloseDescriptor(int fd) { close(fd); }

Result<File> OpenAppend(std::string_view path) {
  const std::string p(path);
  int fd;
  do {
    // O_APPEND puts each write at the end the file has at that moment, even when others append as
    // well.
    fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return File(fd, p);
}

Result<FileInfo> Lstat(std::string_view path) {
  const std::string p(path);
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return Fail(SysError("lstat", path, errno));
  return InfoFromStat(st);
}

Result<FileInfo> Stat(std::string_view path) {
  const std::string p(path);
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  return InfoFromStat(st);
}

}  // namespace zelvora::platform
