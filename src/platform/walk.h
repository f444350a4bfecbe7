// Walk visits a folder tree depth first in lexical order (the names of each
// folder sorted by their bytes), never following a symbolic link below the
// starting folder. It reads each folder once, in large blocks, relative to the
// open folder above it, and examines an entry (lstat-like) only when asked, so
// a walk costs little more than the system calls that list the folders.
//
// Walk runs on the calling thread and keeps no state between calls; several
// walks may run at once on different threads. It holds one open descriptor per
// folder level of the path being visited; a folder that cannot be opened (the
// process out of descriptors included) is reported as an entry error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file.h"

namespace zelvora::platform {

// What the visitor wants next.
enum class WalkAction : uint8_t {
  Continue,  // go on (into the entry, when it is a folder)
  SkipDir,   // do not go into this folder (for other entries: same as Continue)
  Stop,      // end the walk at once
};

// One entry met by a walk, valid only during the visitor's call.
class WalkEntry {
 public:
  std::string_view path;  // the starting folder's path followed by the names below it
  std::string_view name;  // the last element of path
  FileType type = FileType::Other;  // the entry itself, a link not followed
  // Empty, or why the entry could not be read: a folder that could not be
  // listed is visited a second time with the error set (and is not entered);
  // a starting folder that cannot be opened is visited once with it.
  Error err;

  // Size and modification time of the entry itself (a link is not followed).
  Result<FileInfo> Info() const;

 private:
  friend class Walker;
  int dir_fd_ = -1;            // folder holding the entry, or -1 to use the path
  const FileInfo* known_ = nullptr;  // already read while listing
};

using WalkFunc = std::function<WalkAction(const WalkEntry&)>;

// Walks the tree under start, visiting start itself first. With
// follow_start_link a starting folder that is a link to a folder is entered;
// without it such a start is visited as a link and not entered.
void Walk(std::string_view start, bool follow_start_link, const WalkFunc& fn);

struct DirEntry {
  std::string name;
  FileType type = FileType::Other;  // the entry itself, a link not followed
};

// The entries of the folder at path (a link to a folder is followed), sorted
// by name as Walk visits them.
Result<std::vector<DirEntry>> ReadDir(std::string_view path);

}  // namespace zelvora::platform
