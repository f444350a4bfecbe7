#include "index/path.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/path.h"
#include "platform/rooted_open.h"

namespace zelvora::index {

const Error ErrOutsideRoot = Error::New("yol arşiv kökünün dışında");

namespace {

Error outside(std::string_view why) {
  return Error::WithCause(fmt::format("{}: {}", ErrOutsideRoot.text(), why), ErrOutsideRoot);
}

// Client paths use '/', disk paths the platform separator.
std::string toDisk(std::string_view rel) {
  std::string s(rel);
  if (platform::kPathSeparator != '/') std::replace(s.begin(), s.end(), '/', platform::kPathSeparator);
  return s;
}

// Disk paths back to client spelling.
std::string toClient(std::string s) {
  if (platform::kPathSeparator != '/') std::replace(s.begin(), s.end(), platform::kPathSeparator, '/');
  return s;
}

}  // namespace

bool ReachableName(std::string_view name, bool top) {
  if (name.empty() || !ValidUTF8(name)) return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  if (IsSpaceRune(DecodeLastRune(name).rune)) return false;
  if (top && (IsSpaceRune(DecodeRune(name).rune) || (name.size() >= 2 && name[1] == ':'))) return false;
  return true;
}

Result<std::string> NormalizeRel(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return Fail(outside("yolda geçersiz karakter"));
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  s = std::string(TrimSpace(s));
  if (s.size() >= 2 && s[1] == ':') return Fail(outside("sürücü harfiyle mutlak yol verilemez"));
  if (s.starts_with("//")) return Fail(outside("ağ (UNC) yolu verilemez"));
  if (s.starts_with("/")) return Fail(outside("mutlak yol verilemez"));
  const size_t end = s.find_last_not_of('/');
  s.resize(end == std::string::npos ? 0 : end + 1);
  if (s.empty() || s == ".") return std::string();
  std::string clean = toClient(platform::CleanPath(s));
  if (clean == ".") return std::string();
  // Clean leaves ".." only at the front, but any ".." segment is refused.
  if (clean == ".." || clean.starts_with("../") || clean.ends_with("/..") ||
      clean.find("/../") != std::string::npos) {
    return Fail(outside("'..' ile üst klasöre çıkılamaz"));
  }
  // Cleaning can bring a drive letter or white space to an end of the path
  // ("a/../C:/x", "a/ /"): the normal form is checked again, so that it names
  // no drive and normalises to itself.
  if (clean.size() >= 2 && clean[1] == ':') return Fail(outside("sürücü harfiyle mutlak yol verilemez"));
  if (TrimSpace(clean).size() != clean.size()) {
    return Fail(outside("yol temizlendikten sonra başında ya da sonunda boşluk kalıyor"));
  }
  return clean;
}

Result<std::string> SafeJoin(std::string_view root, std::string_view p) {
  auto rel = NormalizeRel(p);
  if (!rel) return Fail(rel.error());
  auto abs = platform::AbsPath(root);
  if (!abs) return Fail(Error::Wrap("kök yolu çözülemedi", abs.error()));
  const std::string& base = *abs;
  std::string full = rel->empty() ? base : platform::JoinPath(base, toDisk(*rel));
  if (!platform::IsAtOrBelow(full, base)) return Fail(ErrOutsideRoot);
  if (rel->empty()) return base;

  // The root itself may be a link; every segment below it is examined.
  std::string cur = base;
  size_t start = 0;
  while (start < rel->size()) {
    size_t end = rel->find('/', start);
    if (end == std::string::npos) end = rel->size();
    const std::string_view seg = std::string_view(*rel).substr(start, end - start);
    start = end + 1;
    if (cur.empty() || cur.back() != platform::kPathSeparator) cur.push_back(platform::kPathSeparator);
    cur.append(seg);
    auto info = platform::Lstat(cur);
    if (!info) {
      if (Is(info.error(), platform::ErrNotExist)) return full;
      return Fail(Error::Wrap("yol denetlenemedi", info.error()));
    }
    if (info->IsSymlink()) {
      return Fail(outside(fmt::format("sembolik bağ izlenmez ({})", seg)));
    }
  }
  return full;
}

Result<platform::File> OpenInRoot(std::string_view root, std::string_view p) {
  auto rel = NormalizeRel(p);
  if (!rel) return Fail(rel.error());
  if (rel->empty()) return Fail(outside("dosya yolu boş"));
  auto dir = platform::RootDir::Open(root);
  if (!dir) return Fail(dir.error());
  auto file = dir->OpenFile(*rel);
  if (!file && Is(file.error(), platform::ErrEscapesRoot)) return Fail(outside(file.error().text()));
  return file;
}

namespace {

// True when CleanPath would leave p as it is: no empty, "." or ".." segment and
// no trailing separator (the root "/" aside). Costs no allocation.
bool isClean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/") return true;
  if (p.back() == platform::kPathSeparator) return false;
  size_t start = p.front() == platform::kPathSeparator ? 1 : 0;
  while (start <= p.size()) {
    size_t end = p.find(platform::kPathSeparator, start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> relBelow(std::string_view absRoot, std::string_view path) {
  if (path.size() <= absRoot.size() || !platform::IsAbsPath(absRoot) || !platform::IsAtOrBelow(path, absRoot) ||
      !isClean(absRoot)) {
    return std::nullopt;
  }
  const std::string_view rest = path.substr(absRoot.size() + (absRoot.back() == platform::kPathSeparator ? 0 : 1));
  if (!isClean(rest)) return std::nullopt;
  return rest;
}

Result<std::string> relFromAbs(std::string_view absRoot, std::string_view path) {
  // The scanner's paths are clean and lie below their clean root: the
  // relative path is the rest of the text, which is what RelPath would give.
  if (auto rest = relBelow(absRoot, path)) return toClient(std::string(*rest));
  auto rel = platform::RelPath(absRoot, path);
  if (!rel) return Fail(rel.error());
  std::string r = toClient(std::move(*rel));
  if (r == ".") return std::string();
  if (r == ".." || r.starts_with("../")) return Fail(ErrOutsideRoot);
  return r;
}

}  // namespace zelvora::index
