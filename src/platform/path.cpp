/*
 * Tests by text prefix whether one path contains another, insisting on an element boundary: "/ab"
 * is not below "/a".
 */
#include "platform/path.h"

namespace zelvora::platform {

bool IsAtOrBelow(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  if (path.size() == folder.size()) return true;
  if (!folder.empty() && folder.back() == kPathSeparator) return true;
  return path[folder.size()] == kPathSeparator;
}

}  // namespace zelvora::platform
