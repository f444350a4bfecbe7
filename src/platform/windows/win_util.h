// Text and error helpers shared by the Windows units: UTF-8 at our
// interfaces, UTF-16 at the system's, the long ("\\?\") form of disk paths,
// system errors with their message and identities, and file facts read from
// an open handle.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file.h"

namespace zelvora::platform {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// "<op>: <the system's message for code>"
Error WinError(std::string_view op, DWORD code);

// Like SysError: "<op> <path>: <the system's message>", wrapping ErrNotExist,
// ErrExist or ErrPermission when the code means one of them.
Error WinSysError(std::string_view op, std::string_view path, DWORD code);

// The path in the form the wide calls take beyond 260 characters: made
// absolute and cleaned by the system (GetFullPathNameW), then "\\?\C:\..." or
// "\\?\UNC\host\share\..."; a path already in that form is kept as it is.
std::wstring LongPath(std::string_view path);

// Moves the file from to the name to, replacing a file of that name, and
// returns once the move is on the disk (MoveFileExW, write-through). A target
// that a reader holds open (shared for deletion) is replaced too, through the
// rename with POSIX semantics where the system has it: the reader keeps the
// old content. A running program's file cannot be replaced, but it can be
// moved aside. Errors read "rename <from> <to>: <reason>".
Error MoveReplacing(std::string_view from, std::string_view to);

// Unix nanoseconds of a Windows file time (100 ns steps since 1601).
int64_t UnixNanosFromFileTime(int64_t filetime);

// Whether a reparse point of this tag stands for another name (a symbolic
// link, a junction or mount point): such an entry is reported as a link.
bool IsLinkTag(DWORD tag);

// What an attribute set and reparse tag make of an entry.
FileType TypeFromAttributes(DWORD attrs, DWORD reparse_tag);

// Size, time, type and mode of the open file (the entry itself when it was
// opened with FILE_FLAG_OPEN_REPARSE_POINT). Errors read "stat <name>: ...".
Result<FileInfo> InfoFromHandle(HANDLE h, std::string_view name);

}  // namespace zelvora::platform
