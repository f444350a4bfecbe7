// Version numbers of releases: MAJOR.MINOR.PATCH with optional pre-release
// fields, read leniently (a leading "v", build metadata ignored) and ordered
// by semantic-version precedence. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelvora::selfupdate {

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::vector<std::string> Pre;  // pre-release fields; empty for a release

  // -1, 0 or +1 by precedence: the numbers, then a release above its
  // pre-releases, then the pre-release fields from the left, then the
  // shorter list below the longer.
  int Compare(const Version& o) const;
  // "1.2.3" or "1.2.3-rc.1"; never a "v" or build metadata.
  std::string String() const;
};

// Errors wrap ErrBadVersion and quote the text as given.
Result<Version> ParseVersion(std::string_view text);

// -1, 0 or +1 for two pre-release fields: numeric fields (a signed decimal
// that fits 64 bits) by value and below any other; others byte by byte.
int cmpPreField(std::string_view a, std::string_view b);

// ParseVersion of both (the first failure is returned unchanged), then Compare.
Result<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace zelvora::selfupdate
