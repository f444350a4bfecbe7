#include "platform/look_path.h"

// windows.h first: the headers below build on its types.
#include "platform/windows/win_util.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "platform/path.h"

namespace zelvora::platform {

const Error ErrExecutableNotFound = Error::New("çalıştırılabilir dosya bulunamadı");

namespace {

std::optional<std::string> envVar(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, buf.data(), n);
  if (got == 0 || got >= n) return std::nullopt;
  buf.resize(got);
  return Narrow(buf);
}

// The parts of s between the semicolons.
std::vector<std::string_view> splitList(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t sep = s.find(';');
    parts.push_back(s.substr(0, sep));
    if (sep == std::string_view::npos) return parts;
    s.remove_prefix(sep + 1);
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The extensions of PATHEXT, lower case and each with its dot.
std::vector<std::string> executableExtensions() {
  std::vector<std::string> exts;
  if (auto var = envVar(L"PATHEXT")) {
    for (std::string_view e : splitList(*var)) {
      e = TrimSpace(e);
      if (e.empty()) continue;
      exts.push_back((e.front() == '.' ? "" : ".") + lower(e));
    }
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

// Any file that is not a folder.
bool isFile(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(LongPath(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The file that path stands for: itself when it ends with one of exts,
// otherwise the first of path with each of them added that exists.
std::string findExecutable(const std::string& path, const std::vector<std::string>& exts) {
  const std::string low = lower(path);
  for (const std::string& e : exts) {
    if (low.size() > e.size() && low.ends_with(e)) return isFile(path) ? path : "";
  }
  for (const std::string& e : exts) {
    if (std::string candidate = path + e; isFile(candidate)) return candidate;
  }
  return "";
}

std::string search(std::string_view name) {
  if (name.empty()) return "";
  const std::vector<std::string> exts = executableExtensions();
  if (name.find_first_of("/\\:") != std::string_view::npos) return findExecutable(std::string(name), exts);
  auto var = envVar(L"PATH");
  if (!var) return "";
  for (std::string_view dir : splitList(*var)) {
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty() || !IsAbsPath(dir)) continue;
    if (std::string found = findExecutable(JoinPath(dir, name), exts); !found.empty()) return found;
  }
  return "";
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  const std::string found = search(name);
  if (found.empty()) {
    return Fail(Error::WithCause(fmt::format("{} çalıştırılabilir değil", Quote(name)), ErrExecutableNotFound));
  }
  auto abs = AbsPath(found);
  return abs ? *abs : found;
}

}  // namespace zelvora::platform
