// Disk paths in the platform's own spelling: the separator, lexical cleaning,
// absolute forms against the working directory, joins and parent folders.
// Windows keeps backslashes and drive letters behind the same calls: there
// '/' separates too and cleaning turns it into '\\', a volume ("C:",
// "\\\\host\\share", "\\\\?\\C:") stays in front and ".." never climbs above
// it, and RelPath matches elements without regard to case, as the file
// system does. All
// functions are pure text operations except AbsPath and WorkingDir, which read
// the process's working directory; all are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvora::platform {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// The shortest equivalent path by lexical processing: repeated separators
// folded, "." removed, ".." resolved against the preceding element (and
// dropped at the root), no trailing separator except for the root itself.
// An empty path cleans to ".".
std::string CleanPath(std::string_view path);

bool IsAbsPath(std::string_view path);

// The process's current working directory.
Result<std::string> WorkingDir();

// The absolute, cleaned form of path; a relative path is taken against the
// working directory.
Result<std::string> AbsPath(std::string_view path);

// True when path is folder itself or lies below it: folder followed by the
// separator (a folder that already ends with one, like "/", needs none).
// Compared on the texts as given, which callers clean first: byte for byte on
// Linux, without regard to case on Windows, as its file systems compare names.
bool IsAtOrBelow(std::string_view path, std::string_view folder);

// True when the two paths, as given (cleaned by the caller), name the same
// file by the system's rules: byte for byte on Linux, without regard to case
// on Windows.
bool SamePath(std::string_view a, std::string_view b);

// Joins the non-empty elements with the separator and cleans the result; ""
// when both are empty.
std::string JoinPath(std::string_view a, std::string_view b);

// Everything before the last element, cleaned ("." for a bare name).
std::string DirName(std::string_view path);

// A relative path that joined to base gives target, computed on the cleaned
// texts alone ("." when they are the same). Fails when one is absolute and the
// other is not, or when base has a ".." that cannot be undone.
Result<std::string> RelPath(std::string_view base, std::string_view target);

}  // namespace zelvora::platform
