// Small whole-file operations on disk paths: reading a file at once and
// telling a folder from anything else. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvora::platform {

// Reached through the wrapping of every failure caused by a missing file or
// folder ("dosya veya klasör yok").
extern const Error ErrNotExist;

// The whole content of a (small) file. Failures carry the system's reason;
// a missing file also matches ErrNotExist.
Result<std::string> ReadFile(const std::string& path);

// Whether path, following links, is a folder. Fails when the path's
// information cannot be read (missing, no permission, ...).
Result<bool> IsDir(const std::string& path);

}  // namespace zelvora::platform
