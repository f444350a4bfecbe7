#include "base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zelvora {

namespace {

struct RuneRange {
  uint32_t first, last;
};
struct RuneFold {
  uint32_t rune, folded;
};

#include "base/unicode_tables.inc"

}  // namespace

bool IsGraphicRune(char32_t r) {
  // The first range that ends at or after r holds it, if any does.
  const auto* it = std::lower_bound(std::begin(kGraphicRanges), std::end(kGraphicRanges), static_cast<uint32_t>(r),
                                    [](const RuneRange& range, uint32_t v) { return range.last < v; });
  return it != std::end(kGraphicRanges) && it->first <= r;
}

char32_t SimpleFold(char32_t r) {
  const auto* it = std::lower_bound(std::begin(kFolds), std::end(kFolds), static_cast<uint32_t>(r),
                                    [](const RuneFold& f, uint32_t v) { return f.rune < v; });
  return it != std::end(kFolds) && it->rune == r ? static_cast<char32_t>(it->folded) : r;
}

}  // namespace zelvora
