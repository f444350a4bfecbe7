/*
 * Offers whole-file reading and basic changes to the file tree as thin layers over system calls,
 * turning errno into an Error. The functions share no state and take paths as they are, so a
 * relative one depends on the working directory.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zelvora::platform {

Result<std::string> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SysError("", "", errno));
  std::string data;
  struct stat st;
  // The size is only a hint that saves regrowing: the loop reads to end of file, so files that
  // grow or report size 0, as many in /proc do, are still read to their end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may change errno.
      int err = errno;
      ::close(fd);
      return Fail(SysError("", "", err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<bool> IsDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("", "", errno));
  return S_ISDIR(st.st_mode);
}

Error MkdirAll(const std::string& dir) {
  auto fail = [&](const std::string& path, int err) {
    return SysError("mkdir", path, err);
  };
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Error() : fail(dir, ENOTDIR);
  // Make each level from the top down; one that exists already (or is made
  // meanwhile by someone else) is fine.
  for (std::size_t end = 1; end <= dir.size(); end++) {
    // Acts only where an element ends: "/a//b/" makes "/a" and then "/a//b".
    if ((end < dir.size() && dir[end] != '/') || dir[end - 1] == '/') continue;
    std::string level = dir.substr(0, end);
    if (::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return fail(level, errno);
  }
  // EEXIST above may have come from a plain file, so the result is checked once more; an empty dir
  // also fails here.
  if (::stat(dir.c_str(), &st) != 0) return fail(dir, errno);
  return S_ISDIR(st.st_mode) ? Error() : fail(dir, ENOTDIR);
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return SysError("rename", from + " " + to, errno);
  }
  return Error();
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    return SysError("remove", path, errno);
  }
  return Error();
}

Error Chmod(const std::string& path, uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0) return Error();
  return SysError("chmod", path, errno);
}

}  // namespace zelvora::platform
