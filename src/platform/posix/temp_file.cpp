/*
 * Wraps POSIX file calls, turning errno into an Error through SysError. CreateTemp yields an open
 * File whose descriptor WriteAll and Sync use; Rename and Remove need only paths. Replacing a file
 * takes the first four in that order.
 */
#include "platform/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace zelvora::platform {

namespace {

constexpr int kMaxTries = 10000;

uint32_t nextRandom() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

}  // namespace

Result<File> CreateTemp(std::string_view dir, std::string_view prefix) {
  int err = EEXIST;
  for (int i = 0; i < kMaxTries; ++i) {
    std::string path = fmt::format("{}/{}{}", dir, prefix, nextRandom());
    // O_EXCL fails with EEXIST when the name is taken, even by a dangling link, so only that error
    // leads to another try.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return File(fd, std::move(path));
    err = errno;
    if (err != EEXIST) return Fail(SysError("open", path, err));
  }
  return Fail(SysError("open", fmt::format("{}/{}*", dir, prefix), err));
}

Error WriteAll(File& file, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(file.handle(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", file.name(), errno);
    }
    // A write may be partial: of 10 bytes with n = 4, the last 6 go round again.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error Sync(File& file) {
  while (::fsync(file.handle()) != 0) {
    if (errno != EINTR) return SysError("sync", file.name(), errno);
  }
  return Error();
}

Error Rename(std::string_view from, std::string_view to) {
  const std::string f(from), t(to);
  if (::rename(f.c_str(), t.c_str()) != 0) return SysError("rename", fmt::format("{} {}", from, to), errno);
  return Error();
}

Error Remove(std::string_view path) {
  const std::string p(path);
  if (::unlink(p.c_str()) == 0) return Error();
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(p.c_str()) == 0) return Error();
    // ENOTDIR means path is no folder, so unlink's error explains the failure better and is kept.
    if (errno != ENOTDIR) err = errno;
  }
  return SysError("remove", path, err);
}

}  // namespace zelvora::platform
