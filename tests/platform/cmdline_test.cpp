#include "platform/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvora::platform {
namespace {

// What Windows' argument splitter makes of a command line: the program name
// runs to the first blank or tab unless it is in double quotes, and takes no
// escapes; in each later argument, 2n backslashes before a double quote are n
// backslashes and the quote opens or closes a quoted part, 2n+1 are n and a
// literal quote, and backslashes elsewhere are literal.
std::vector<std::string> splitWindows(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string prog;
  if (i < line.size() && line[i] == '"') {
    const size_t end = line.find('"', 1);
    prog = std::string(line.substr(1, end - 1));
    i = end == std::string_view::npos ? line.size() : end + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') prog.push_back(line[i++]);
  }
  out.push_back(prog);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg.push_back('"');
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
      }
    }
    out.push_back(arg);
  }
  return out;
}

struct Case {
  std::string arg, escaped;
};
const Case kCases[] = {
    {"", "\"\""},
    {"abc", "abc"},
    {"D:\\conf\\z.yaml", "D:\\conf\\z.yaml"},
    {"\\\\server\\share\\", "\\\\server\\share\\"},  // no blank, no quote: as it is
    {"a b", "\"a b\""},
    {"a\tb", "\"a\tb\""},
    {" ", "\" \""},
    {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
    {"a b\\\\", "\"a b\\\\\\\\\""},
    {"\"", "\\\""},
    {"a\"b", "a\\\"b"},
    {"a\\\"b", "a\\\\\\\"b"},
    {"a\\\\\"b c", "\"a\\\\\\\\\\\"b c\""},
    {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
    {"ölçü dosyası.yaml", "\"ölçü dosyası.yaml\""},
};

TEST(WindowsCommandLine, EscapesEachWordAsTheSplitterUndoesIt) {
  for (const Case& tc : kCases) EXPECT_EQ(EscapeWindowsArg(tc.arg), tc.escaped) << tc.arg;

  std::vector<std::string> args;
  for (const Case& tc : kCases) args.push_back(tc.arg);
  const std::string exe = "C:\\Program Files\\Zelvora\\zelvora.exe";
  const std::string line = WindowsCommandLine(exe, args);
  EXPECT_TRUE(line.starts_with("\"C:\\Program Files\\Zelvora\\zelvora.exe\" \"\" abc D:\\conf\\z.yaml ")) << line;
  std::vector<std::string> want{exe};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(splitWindows(line), want);
  EXPECT_EQ(WindowsCommandLine("C:\\zelvora.exe", {}), "C:\\zelvora.exe");
}

}  // namespace
}  // namespace zelvora::platform
