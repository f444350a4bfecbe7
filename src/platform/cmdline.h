// Command lines in the Windows spelling, which the service manager records
// for a service: the text that the system's own argument splitter turns back
// into the same words. Pure text functions, safe from any thread; used on
// every platform so that the rule is tested where the tests run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelvora::platform {

// One word: "" for an empty text; a text with a blank or a tab in double
// quotes, the backslashes just before the closing quote doubled; a double
// quote inside gets a backslash in front and the backslashes just before it
// are doubled; any other text stays as it is.
std::string EscapeWindowsArg(std::string_view arg);

// The escaped executable path and arguments joined by single blanks.
std::string WindowsCommandLine(std::string_view exe, const std::vector<std::string>& args);

}  // namespace zelvora::platform
