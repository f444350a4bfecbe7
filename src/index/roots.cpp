/*
 * Resolves a catalog row's root id to a configured root and opens the row's file beneath it.
 */
#include "index/roots.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "index/path.h"

namespace zelvora::index {

const Error ErrRootUnknown = Error::New("dosyanın arşiv kökü tanımlı değil");

RootSet::RootSet(std::vector<Root> roots) : roots_(std::move(roots)) {
  // Positions stay right when the set is copied, where pointers would not; ids a, b, a leave a at
  // 2.
  for (size_t i = 0; i < roots_.size(); i++) byID_.insert_or_assign(roots_[i].ID, i);
}

const Root* RootSet::Find(std::string_view id) const {
  auto it = byID_.find(std::string(id));
  return it == byID_.end() ? nullptr : &roots_[it->second];
}

Result<Root> RootSet::Of(const File& file) const {
  const Root* r = Find(file.RootID);
  if (r == nullptr) {
    return Fail(Error::WithCause(fmt::format("{}: {}", ErrRootUnknown.text(), Quote(file.RootID)), ErrRootUnknown));
  }
  return *r;
}

Result<platform::File> RootSet::Open(const File& file) const {
  const Root* r = Find(file.RootID);
  // Of fails here too, since it repeats the same lookup, and supplies the error naming the id.
  if (r == nullptr) return Fail(Of(file).error());
  return OpenInRoot(r->Path, file.RelPath);
}

}  // namespace zelvora::index
