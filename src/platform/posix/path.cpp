/*
 * Handles paths as text without looking at the disk, so links are not followed: "a/link/.."
 * becomes "a" wherever link points. CleanPath is the base that joins, parent folders, absolute
 * forms and relative paths pass through; RelPath relies on its single separators when it compares
 * element by element. Only WorkingDir, and AbsPath for relative input, asks the system.
 */
#include "platform/path.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace zelvora::platform {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked by ".."
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element with its separator: "/a/bc" shrinks to "/a", while "/a" stops at
        // dotdot and keeps the root.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Protects this leading "..": "a/../../b" first empties out, then adds ".." and ends as
        // "../b".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

bool IsAtOrBelow(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  if (path.size() == folder.size()) return true;
  if (!folder.empty() && folder.back() == kPathSeparator) return true;
  return path[folder.size()] == kPathSeparator;
}

bool SamePath(std::string_view a, std::string_view b) { return a == b; }

Result<std::string> WorkingDir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // ERANGE means the buffer was too small; it doubles from 4096 bytes until 2 MiB has failed
    // too.
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      return Fail(Error::New(std::string("çalışma klasörü okunamadı: ") + std::strerror(errno)));
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  auto wd = WorkingDir();
  if (!wd) return Fail(wd.error());
  return JoinPath(*wd, path);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // A separator after an empty a would turn a relative b into an absolute path.
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).push_back(kPathSeparator);
  joined.append(b);
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t i = path.rfind(kPathSeparator);
  // Keeps the separator so that "/a" gives "/" and not ".".
  std::string_view dir = i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1);
  return CleanPath(dir);
}

Result<std::string> RelPath(std::string_view basepath, std::string_view targpath) {
  std::string base = CleanPath(basepath);
  const std::string targ = CleanPath(targpath);
  if (targ == base) return std::string(".");
  // Cleared so that no ".." is counted for it: from "." to "x" is "x", not "../x".
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == kPathSeparator;
  const bool targ_slashed = !targ.empty() && targ[0] == kPathSeparator;
  if (base_slashed != targ_slashed) {
    return Fail(Error::New(fmt::format("Rel: can't make {} relative to {}", targpath, basepath)));
  }
  // Skip the elements the two have in common.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Ends because the texts differ: when one runs out, its empty element meets a named one.
  for (;;) {
    while (bi < bl && base[bi] != kPathSeparator) ++bi;
    while (ti < tl && targ[ti] != kPathSeparator) ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The name of the folder that base climbed out of is unknown, so no path leads back into it.
  if (std::string_view(base).substr(b0, bi - b0) == "..") {
    return Fail(Error::New(fmt::format("Rel: can't make {} relative to {}", targpath, basepath)));
  }
  if (b0 != bl) {
    // One ".." for each element left in base, then the rest of target.
    std::string out = "..";
    // From "/a/b/c" to "/a/d", "b/c" is left: ".." plus one more for its separator, then "/d",
    // gives "../../d".
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == kPathSeparator) {
        out.push_back(kPathSeparator);
        out.append("..");
      }
    }
    if (t0 != tl) {
      out.push_back(kPathSeparator);
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  // base is used up, so target lies below it: "/a" and "/a/b" give "b".
  return targ.substr(t0);
}

}  // namespace zelvora::platform
