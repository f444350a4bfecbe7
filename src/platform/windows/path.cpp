/*
 * Cleans, joins, splits and compares Windows paths as text; only WorkingDir and AbsPath ask the
 * system about folders. The functions that take a path apart first cut off the volume with
 * volumeLen, since ".." must not climb out of it, and cleanRest then handles what follows.
 * SamePath and IsAtOrBelow do not clean their input, so callers should pass paths that are already
 * in the same form.
 */
#include "platform/path.h"

// windows.h first: the headers below build on its types.
#include "platform/windows/win_util.h"

#include <vector>

#include <fmt/format.h>

namespace zelvora::platform {

namespace {

constexpr char kSep = kPathSeparator;

bool isSep(char c) { return c == '\\' || c == '/'; }
bool isWideSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// The length of the volume in front of path: "C:" (2), "\\host\share",
// "\\?\C:", "\\?\UNC\host\share"; 0 for none.
size_t volumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() < 2 || !isSep(p[0]) || !isSep(p[1])) return 0;
  // One element after n leading characters: the end of that element.
  auto elementEnd = [&](size_t from) {
    size_t i = from;
    while (i < p.size() && !isSep(p[i])) ++i;
    return i;
  };
  if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && isSep(p[3])) {
    // A local device path: "\\?\C:" or "\\?\UNC\host\share".
    const size_t first = elementEnd(4);
    // For "\\?\UNC\srv\data\x" the word ends at 7, the host at 11 and the share at 16, so the
    // volume is 16 long. For "\\?\C:\x" it is 6.
    const std::string_view word = p.substr(4, first - 4);
    if (word.size() == 3 && (word[0] == 'U' || word[0] == 'u') && (word[1] == 'N' || word[1] == 'n') &&
        (word[2] == 'C' || word[2] == 'c') && first < p.size()) {
      const size_t host = elementEnd(first + 1);
      return host < p.size() ? elementEnd(host + 1) : host;
    }
    return first;
  }
  // "\\host\share": both elements must be there.
  const size_t host = elementEnd(2);
  // "\\srv" and "\\srv\" have no share and so no volume; the path then counts as merely rooted.
  if (host == 2 || host >= p.size()) return 0;
  const size_t share = elementEnd(host + 1);
  return share == host + 1 ? 0 : share;
}

// Cleans the part after the volume: as on POSIX, with both separators read
// and '\' written.
std::string cleanRest(std::string_view path) {
  const bool rooted = !path.empty() && isSep(path[0]);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // The part of out that a ".." may not remove: the leading separator, or the ".." elements
  // already kept. "a\..\..\b" drops a, keeps the second ".." and gives "..\b"; in the rooted
  // "\..\a" the ".." vanishes, giving "\a".
  size_t dotdot = 0;
  if (rooted) {
    out.push_back(kSep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2]))) {
      // A '.' at the very end was taken by the branch before, so reading path[r + 1] stays in
      // range.
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != kSep) --w;
        // Cuts the last element with its separator: "a\b" becomes "a".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(kSep);
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(kSep);
      for (; r < n && !isSep(path[r]); ++r) out.push_back(path[r]);
    }
  }
  return out;
}

std::string withBackslashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '/') c = kSep;
  }
  return out;
}

// Equal names as the file system sees them (without regard to case).
bool sameName(std::string_view a, std::string_view b) {
  const std::wstring x = Widen(a), y = Widen(b);
  return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

// A shared prefix is not enough: "C:\ab" starts with "C:\a" but is not below it, so the next
// character must be a separator. A folder such as "C:\" already ends in one, and what follows is
// then a name.
bool IsAtOrBelow(std::string_view path, std::string_view folder) {
  const std::wstring p = Widen(path), f = Widen(folder);
  if (p.size() < f.size()) return false;
  if (!f.empty() && CompareStringOrdinal(p.data(), static_cast<int>(f.size()), f.data(), static_cast<int>(f.size()),
                                         TRUE) != CSTR_EQUAL) {
    return false;
  }
  if (p.size() == f.size()) return true;
  if (!f.empty() && isWideSep(f.back())) return true;
  return isWideSep(p[f.size()]);
}

bool SamePath(std::string_view a, std::string_view b) { return sameName(a, b); }

std::string CleanPath(std::string_view path) {
  const size_t vol_len = volumeLen(path);
  const std::string vol = withBackslashes(path.substr(0, vol_len));
  const std::string rest = cleanRest(path.substr(vol_len));
  if (rest.empty()) {
    // A bare drive stands for its working folder; a share for its top.
    if (vol_len == 2) return vol + ".";
    return vol_len > 0 ? vol : ".";
  }
  return vol + rest;
}

// "C:a" and "\a" are not absolute: the first depends on the drive's working folder, the second on
// the current drive.
bool IsAbsPath(std::string_view path) {
  const size_t vol_len = volumeLen(path);
  if (vol_len == 0) return false;
  if (vol_len > 2) return true;  // a share or a device path
  return path.size() > 2 && isSep(path[2]);
}

Result<std::string> WorkingDir() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return Fail(WinError("çalışma klasörü okunamadı", GetLastError()));
    // On success n excludes the closing null; when the buffer is too small, n is the size needed.
    // The loop tries again because the folder may change between the calls.
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(n + 1);
  }
}

// The path need not exist, and an empty one stands for the working folder.
Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  // "\a" (the working drive's top) and "C:a" (drive C's working folder) need
  // the system's view of the working folders.
  const std::wstring w = Widen(withBackslashes(path.empty() ? std::string_view(".") : path));
  std::vector<wchar_t> buf(w.size() + MAX_PATH);
  for (;;) {
    const DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return Fail(WinError(fmt::format("abs {}", path), GetLastError()));
    if (n < buf.size()) return CleanPath(Narrow(std::wstring_view(buf.data(), n)));
    buf.resize(n + 1);
  }
}

// b is appended even when it starts with a separator: "C:\a" and "\b" give "C:\a\b".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  // "C:" joined to "x" stays relative to the drive: "C:x".
  if (!(volumeLen(a) == 2 && a.size() == 2)) joined.push_back(kSep);
  joined.append(b);
  return CleanPath(joined);
}

// Cuts after the last separator, so "C:\a\b" gives "C:\a" but "C:\a\b\" gives "C:\a\b". With
// nothing left, "a" gives "." and "C:a" gives "C:.".
std::string DirName(std::string_view path) {
  const size_t vol_len = volumeLen(path);
  size_t i = path.size();
  while (i > vol_len && !isSep(path[i - 1])) --i;
  const std::string dir = cleanRest(path.substr(vol_len, i - vol_len));
  const std::string vol = withBackslashes(path.substr(0, vol_len));
  if (dir.empty()) return vol_len > 2 ? vol : vol + ".";
  return vol + dir;
}

Result<std::string> RelPath(std::string_view basepath, std::string_view targpath) {
  const std::string base_clean = CleanPath(basepath);
  const std::string targ_clean = CleanPath(targpath);
  // Needed for more than speed: with equal paths the loop below would compare two empty elements
  // forever.
  if (sameName(targ_clean, base_clean)) return std::string(".");
  const size_t base_vol = volumeLen(base_clean), targ_vol = volumeLen(targ_clean);
  std::string base = base_clean.substr(base_vol);
  const std::string targ = targ_clean.substr(targ_vol);
  if (base == ".") {
    base.clear();
  } else if (base.empty() && base_vol > 2) {
    // Without it, the base "\\srv\data" would not count as rooted and would not match a target
    // below it.
    base = std::string(1, kSep);  // the top of a share
  }
  const bool base_slashed = !base.empty() && base[0] == kSep;
  const bool targ_slashed = !targ.empty() && targ[0] == kSep;
  auto fail = [&] { return Fail(Error::New(fmt::format("Rel: can't make {} relative to {}", targpath, basepath))); };
  if (base_slashed != targ_slashed ||
      !sameName(std::string_view(base_clean).substr(0, base_vol), std::string_view(targ_clean).substr(0, targ_vol))) {
    return fail();
  }
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Skips the elements both share. From "C:\a\b" to "C:\a\c\d" it stops at b0 = t0 = 3, with "b"
  // against "c"; one ".." for b and the rest of the target give "..\c\d".
  for (;;) {
    while (bi < bl && base[bi] != kSep) ++bi;
    while (ti < tl && targ[ti] != kSep) ++ti;
    if (!sameName(std::string_view(targ).substr(t0, ti - t0), std::string_view(base).substr(b0, bi - b0))) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Climbing out of a ".." would need the name of a folder that the text does not tell.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == kSep) {
        out.push_back(kSep);
        out.append("..");
      }
    }
    if (t0 != tl) {
      out.push_back(kSep);
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  // The base is used up, so the target lies below it: "C:\a" to "C:\a\x" gives "x".
  return targ.substr(t0);
}

}  // namespace zelvora::platform
