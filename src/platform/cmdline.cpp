#include "platform/cmdline.h"

namespace zelvora::platform {

std::string EscapeWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool quote = arg.find_first_of(" \t") != std::string_view::npos;
  if (!quote && arg.find('"') == std::string_view::npos) return std::string(arg);
  std::string out;
  out.reserve(arg.size() + 8);
  if (quote) out.push_back('"');
  // Backslashes are literal unless a double quote follows them: then 2n of
  // them read as n, so the run before a quote is doubled.
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out.push_back(c);
  }
  if (quote) {
    out.append(slashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::string WindowsCommandLine(std::string_view exe, const std::vector<std::string>& args) {
  std::string line = EscapeWindowsArg(exe);
  for (const std::string& a : args) {
    line.push_back(' ');
    line.append(EscapeWindowsArg(a));
  }
  return line;
}

}  // namespace zelvora::platform
