/*
 * Turns a program name into a path in two steps: search picks the first executable candidate, or
 * an empty string for none, and LookPath makes that an error or an absolute path. For a bare name
 * PATH is read anew each time.
 */
#include "platform/look_path.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/quote.h"
#include "platform/path.h"

namespace zelvora::platform {

const Error ErrExecutableNotFound = Error::New("çalıştırılabilir dosya bulunamadı");

namespace {

// A regular file (links followed) that someone may execute.
bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string search(std::string_view name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) {
    const std::string path(name);
    return isExecutable(path) ? path : "";
  }
  const char* var = std::getenv("PATH");
  if (var == nullptr) return "";
  std::string_view rest = var;
  for (;;) {
    // Without a further ':' sep is npos and substr takes the whole rest, so the last entry needs
    // no special case.
    const size_t sep = rest.find(':');
    const std::string_view dir = rest.substr(0, sep);
    if (!dir.empty() && IsAbsPath(dir)) {
      std::string candidate = JoinPath(dir, name);
      if (isExecutable(candidate)) return candidate;
    }
    if (sep == std::string_view::npos) return "";
    rest.remove_prefix(sep + 1);
  }
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  const std::string found = search(name);
  if (found.empty()) {
    return Fail(Error::WithCause(fmt::format("{} çalıştırılabilir değil", Quote(name)), ErrExecutableNotFound));
  }
  // Only a name with a slash can still be relative here, as PATH entries must be absolute.
  auto abs = AbsPath(found);
  return abs ? *abs : found;
}

}  // namespace zelvora::platform
