// The update's files on POSIX systems: an flock on the lock file, and
// O_CREAT|O_EXCL|O_NOFOLLOW for the download, so that a link planted at its
// name is never followed.
#include "selfupdate/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/syserror.h"

namespace zelvora::selfupdate {

namespace {

int fd(intptr_t handle) { return static_cast<int>(handle); }

// open() retried when a signal interrupts it.
int openRetry(const std::string& path, int flags, mode_t mode = 0) {
  int f;
  do {
    f = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (f < 0 && errno == EINTR);
  return f;
}

// What stands at path, for a refusal's message.
std::string kindOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "bir bağlantı";
  if (S_ISDIR(st.st_mode)) return "bir klasör";
  if (!S_ISREG(st.st_mode)) return "özel bir dosya";
  return "başka bir kullanıcının dosyası";
}

}  // namespace

UpdateLock& UpdateLock::operator=(UpdateLock&& o) noexcept {
  if (this != &o) {
    if (handle_ != kNone) ::close(fd(handle_));
    handle_ = o.handle_;
    o.handle_ = kNone;
  }
  return *this;
}

UpdateLock::~UpdateLock() {
  if (handle_ != kNone) ::close(fd(handle_));  // closing releases the flock
}

Result<UpdateLock> UpdateLock::Acquire(const std::string& path) {
  const int f = openRetry(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (f < 0) return Fail(platform::SysError("open", path, errno));
  UpdateLock lock(f);
  // flock locks belong to the open file, so two openings in one process
  // exclude each other as two processes do.
  int rc;
  do {
    rc = ::flock(f, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return Fail(Error::WithCause(fmt::format("{} ({})", ErrUpdateBusy.text(), path), ErrUpdateBusy));
    return Fail(platform::SysError("flock", path, errno));
  }
  return lock;
}

UpdateFile::~UpdateFile() {
  if (handle_ != kNone) ::close(fd(handle_));
}

Result<UpdateFile> UpdateFile::CreateNew(const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    const int f = openRetry(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (f >= 0) return UpdateFile(f, path);
    if (errno != EEXIST || attempt > 0) return Fail(platform::SysError("open", path, errno));
    // Something is there. Only a regular file of ours is a leftover to
    // remove; removing the name never touches what a link points to, but
    // what others put there is theirs to explain.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(platform::SysError("lstat", path, errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      return Fail(Error::WithCause(fmt::format("open {}: yerinde {} var, dokunulmadı", path, kindOf(st)),
                                   platform::ErrExist));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(platform::SysError("remove", path, errno));
  }
}

Result<UpdateFile> UpdateFile::OpenRead(const std::string& path) {
  const int f = openRetry(path, O_RDONLY | O_NOFOLLOW);
  if (f < 0) return Fail(platform::SysError("open", path, errno));
  UpdateFile file(f, path);
  struct stat st;
  if (::fstat(f, &st) != 0) return Fail(platform::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New(fmt::format("open {}: düzenli bir dosya değil", path)));
  return file;
}

Error UpdateFile::Write(std::string_view piece) {
  while (!piece.empty()) {
    const ssize_t n = ::write(fd(handle_), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::SysError("write", path_, errno);
    }
    piece.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Result<size_t> UpdateFile::Read(char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd(handle_), buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(platform::SysError("read", path_, errno));
  }
}

Result<int64_t> UpdateFile::Size() {
  struct stat st;
  if (::fstat(fd(handle_), &st) != 0) return Fail(platform::SysError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

void UpdateFile::StartWriteback([[maybe_unused]] int64_t from, [[maybe_unused]] int64_t to) {
#ifdef __linux__
  ::sync_file_range(fd(handle_), from, to - from, SYNC_FILE_RANGE_WRITE);
#endif
}

Error UpdateFile::Sync() {
  if (::fsync(fd(handle_)) != 0) return platform::SysError("fsync", path_, errno);
  return Error();
}

Error UpdateFile::SetModeLike(const std::string& like) {
  struct stat st;
  const mode_t mode = ::stat(like.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0755;
  if (::fchmod(fd(handle_), mode) != 0) return platform::SysError("chmod", path_, errno);
  return Error();
}

Error UpdateFile::Close() {
  const int f = fd(handle_);
  handle_ = kNone;
  if (::close(f) != 0 && errno != EINTR) return platform::SysError("close", path_, errno);
  return Error();
}

}  // namespace zelvora::selfupdate
