// Small whole-file operations on disk paths: reading a file at once,
// telling a folder from anything else, creating folders, moving and deleting
// files, and setting a file's permission bits. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/syserror.h"

namespace zelvora::platform {

// The whole content of a (small) file. Failures carry the system's reason;
// a missing file also matches ErrNotExist.
Result<std::string> ReadFile(const std::string& path);

// Whether path, following links, is a folder. Fails when the path's
// information cannot be read (missing, no permission, ...).
Result<bool> IsDir(const std::string& path);

// Creates the folder and every missing parent with permission bits 0755 (less
// what the process's file-creation mask takes away). An existing folder is
// success; a path that exists as something else fails. Errors read
// "mkdir <path>: <reason>".
Error MkdirAll(const std::string& dir);

// Moves the file from to the name to, replacing a file of that name. Errors
// read "rename <from> <to>: <reason>".
Error Rename(const std::string& from, const std::string& to);

// Deletes the file (not a folder) at path. Errors read "remove <path>: <reason>";
// a missing file also matches ErrNotExist.
Error RemoveFile(const std::string& path);

// Sets the permission bits of the file at path, following links. Errors read
// "chmod <path>: <reason>". Where files have no such bits (Windows) it does
// nothing.
Error Chmod(const std::string& path, uint32_t mode);

}  // namespace zelvora::platform
