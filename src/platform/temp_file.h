// Files the service writes itself: unique temporary files beside their final
// name, writing and flushing them, renaming them into place and removing
// them. Readers never see a half-written file when the writer renames a
// complete, flushed temporary file over the final name.
//
// Failures carry the operation and the path ("rename /a /b: No such file or
// directory"), with the identities of syserror.h. Safe from any thread; a File
// belongs to one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file.h"

namespace zelvora::platform {

// Creates a new file, readable and writable by its owner only, in dir, named
// prefix followed by a random decimal number ("<dir>/.tmp-2891336453"). The
// name is chosen again while it exists already; the File's name() is its path.
Result<File> CreateTemp(std::string_view dir, std::string_view prefix);

// Writes all of data at the file's position.
Error WriteAll(File& file, std::string_view data);

// Flushes the file's data to the disk.
Error Sync(File& file);

// Renames from to to, replacing a file of that name.
Error Rename(std::string_view from, std::string_view to);

// Removes the file (or empty folder) at path; a missing one wraps ErrNotExist.
Error Remove(std::string_view path);

}  // namespace zelvora::platform
