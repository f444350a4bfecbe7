// Archive paths. A file of the archive is named by its root and a normal
// relative path: forward slashes, no leading or trailing slash, no empty, "."
// or ".." segment, no NUL; "" is the root folder. Paths from outside callers
// are normalised here, and every way of leaving a root (an absolute path, a
// drive letter, a network share, "..", a symbolic link) is refused with an
// error that wraps ErrOutsideRoot.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file.h"

namespace zelvora::index {

extern const Error ErrOutsideRoot;  // "yol arşiv kökünün dışında"

// The normal form of a relative path given by a client or read from the
// catalog: backslashes become slashes, surrounding white space goes, the path
// is cleaned lexically.
Result<std::string> NormalizeRel(std::string_view p);

// True when a client can name the folder entry `name` by a path, so that
// what the catalog stores for it is what a client sends back: the path comes
// back unchanged from JSON (valid UTF-8; invalid bytes turn into U+FFFD) and
// from NormalizeRel (no backslash, which clients fold into a slash; no NUL;
// no white space at either end of the path; no colon as the path's second
// byte, read as a drive letter). top: the entry lies directly in the root, so
// its name begins the path. Entries below a folder that passes need only their
// own name checked.
bool ReachableName(std::string_view name, bool top);

// The absolute disk path of p under root, for programs that need a real path.
// Refuses p when a segment below the root is a symbolic link; a segment that
// does not exist ends the check (the later open reports it).
Result<std::string> SafeJoin(std::string_view root, std::string_view p);

// Opens p read-only beneath root so that no path or link leads outside it.
// The file belongs to the caller.
Result<platform::File> OpenInRoot(std::string_view root, std::string_view p);

// The normal relative path of path below absRoot ("" for the root itself);
// ErrOutsideRoot when path is not below it. Internal to the index package.
Result<std::string> relFromAbs(std::string_view absRoot, std::string_view path);

// The part of path below absRoot in disk spelling, as a view into path, when
// both are clean absolute paths and path lies below absRoot (what the walk of
// a root gives); nullopt otherwise. Internal to the index package.
std::optional<std::string_view> relBelow(std::string_view absRoot, std::string_view path);

}  // namespace zelvora::index
