// RootDir is an open handle on a folder beneath which files are opened
// read-only so that no relative path and no symbolic link can lead outside it.
// A link whose target stays inside the folder is followed; one that would leave
// it (an absolute target, or too many ".." steps) refuses the open with
// ErrEscapesRoot, and so does a path that is absolute or climbs out with "..".
// Nothing outside the folder is ever opened.
//
// On Linux the kernel resolves the path (openat2 with RESOLVE_BENEATH). Where
// the kernel lacks openat2, the path is resolved one segment at a time with
// openat and O_NOFOLLOW, following a link only after reading it and checking
// that its target stays inside.
//
// A RootDir may be shared by threads; OpenFile keeps no state between calls.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file.h"

namespace zelvora::platform {

extern const Error ErrEscapesRoot;  // "yol kök klasörün dışına çıkıyor"

class RootDir {
 public:
  // Opens the folder at path (which may itself be a link to a folder). Errors
  // are the system's (SysError).
  static Result<RootDir> Open(std::string_view path);

  // Opens rel (relative, '/'-separated) read-only beneath the folder. Opening
  // never blocks on a special file (a named pipe opens non-blocking).
  Result<File> OpenFile(std::string_view rel) const;

  // The segment-by-segment resolution that OpenFile uses when the kernel cannot
  // resolve beneath a folder itself; callable directly so both ways are tested.
  Result<File> OpenFileByWalk(std::string_view rel) const;

  // Removes the entry rel (relative, '/'-separated) beneath the folder: a
  // file, a link (the link itself) or an empty folder. No link is followed on
  // the way and no ".." is taken, so nothing outside the folder can be
  // removed; such a path fails with ErrEscapesRoot.
  Error Remove(std::string_view rel) const;

  // True when the kernel resolves beneath a folder (openat2 is present).
  static bool KernelResolvesBeneath();

  const std::string& path() const { return dir_.name(); }

 private:
  explicit RootDir(File dir) : dir_(std::move(dir)) {}
  File dir_;
};

}  // namespace zelvora::platform
