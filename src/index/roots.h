// The configured archive roots by id, and the open of a catalogued file
// beneath its root: the one way the API and the media manager reach an
// archive file. Built once, then only read: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "index/db.h"
#include "platform/file.h"

namespace zelvora::index {

// "dosyanın arşiv kökü tanımlı değil": the file's root id names no configured root.
extern const Error ErrRootUnknown;

class RootSet {
 public:
  RootSet() = default;
  // The roots in configuration order; a later root with an id seen before
  // takes that id.
  explicit RootSet(std::vector<Root> roots);

  // The root with the id; nullptr when none has it.
  const Root* Find(std::string_view id) const;
  // The roots in configuration order.
  const std::vector<Root>& All() const { return roots_; }

  // The root of the file's row: ErrRootUnknown (with the id quoted) when no
  // root has its id.
  Result<Root> Of(const File& file) const;
  // The file of a catalog row opened read-only beneath its root:
  // ErrRootUnknown, or the rooted open's ErrOutsideRoot and "does not
  // exist" errors.
  Result<platform::File> Open(const File& file) const;

 private:
  std::vector<Root> roots_;
  std::unordered_map<std::string, size_t> byID_;  // index into roots_
};

}  // namespace zelvora::index
